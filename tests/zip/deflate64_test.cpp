#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zip/codec_fixtures.hpp"
#include "zip/decoder.hpp"

namespace velmora::zip {
namespace {

using test::bytes;
using test::drain;

std::string inflate64(const std::string& compressed, std::string& error, std::size_t chunk = 100000) {
    auto decoder = make_deflate64_decoder({bytes(compressed)});
    if (!decoder) {
        error = decoder.error().text;
        return {};
    }
    return drain(**decoder, chunk, error);
}

// Writes hand-made streams: fields least significant bit first, Huffman codes most
// significant bit first, as the format packs them.
class BitWriter {
public:
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) push((value >> i) & 1u);
    }
    void code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) push((code >> i) & 1u);
    }
    // Fixed-code literal/length symbol.
    void fixed(unsigned symbol) {
        if (symbol < 144)
            code(0x30 + symbol, 8);
        else if (symbol < 256)
            code(0x190 + symbol - 144, 9);
        else if (symbol < 280)
            code(symbol - 256, 7);
        else
            code(0xc0 + symbol - 280, 8);
    }
    void stored(const std::string& data, bool last) {
        put(last ? 1 : 0, 1);
        put(0, 2);
        while (bit_ != 0) push(0);
        put(static_cast<std::uint32_t>(data.size()), 16);
        put(static_cast<std::uint32_t>(~data.size()) & 0xffffu, 16);
        out_ += data;
    }
    std::string finish() {
        while (bit_ != 0) push(0);
        return out_;
    }

private:
    void push(unsigned bit) {
        if (bit_ == 0) out_ += '\0';
        out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (bit << bit_));
        bit_ = (bit_ + 1) & 7u;
    }
    std::string out_;
    unsigned bit_ = 0;
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

TEST(Deflate64, DecodesTheWideLengthsAndDistancesOfHandMadeStreams) {
    // One literal then the longest match, 65538 bytes at distance 1 (length code 285 with
    // all 16 extra bits set).
    BitWriter longest;
    longest.put(1, 1);
    longest.put(1, 2);
    longest.fixed('x');
    longest.fixed(285);
    longest.put(65535, 16);
    longest.code(0, 5);
    longest.fixed(256);

    // 65536 bytes of history in two stored blocks, then matches from 65536 bytes back
    // (distance code 31, all extra bits) and from 32769 bytes back (code 30, none).
    const std::string history = pattern(65536);
    BitWriter far;
    far.stored(history.substr(0, 65535), false);
    far.stored(history.substr(65535), false);
    far.put(1, 1);
    far.put(1, 2);
    far.fixed(285);
    far.put(97, 16);  // length 100
    far.code(31, 5);
    far.put(16383, 14);
    far.fixed(270);  // length 23 + 2 extra bits
    far.put(3, 2);   // length 26
    far.code(30, 5);
    far.put(0, 14);
    far.fixed(256);
    std::string far_expected = history + history.substr(0, 100);
    far_expected += far_expected.substr(far_expected.size() - 32769, 26);

    BitWriter empty;  // 7-Zip stores empty files, so this one is made here
    empty.put(1, 1);
    empty.put(1, 2);
    empty.fixed(256);

    struct Case {
        const char* name;
        std::string stream;
        std::string expected;
    } cases[] = {
        {"empty", empty.finish(), ""},
        {"longest match", longest.finish(), std::string(65539, 'x')},
        {"farthest distances", far.finish(), far_expected},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
            std::string error;
            const std::string out = inflate64(c.stream, error, chunk);
            EXPECT_EQ(error, "") << c.name;
            EXPECT_TRUE(out == c.expected) << c.name << " chunk " << chunk;
        }
    }
}

TEST(Deflate64, RefusesDefectiveStreams) {
    BitWriter bad_type;
    bad_type.put(1, 1);
    bad_type.put(3, 2);

    BitWriter bad_stored;
    bad_stored.put(1, 3);
    bad_stored.finish();
    std::string stored = bad_stored.finish() + std::string("\x05\x00\x05\x00hello", 9);

    BitWriter too_far;  // distance 2 after a single byte
    too_far.put(1, 1);
    too_far.put(1, 2);
    too_far.fixed('a');
    too_far.fixed(257);
    too_far.code(1, 5);
    too_far.fixed(256);

    BitWriter unfinished;  // a final fixed block without its end-of-block code
    unfinished.put(1, 1);
    unfinished.put(1, 2);
    unfinished.fixed('a');

    BitWriter not_final;  // the input ends after a complete non-final block
    not_final.stored("abc", false);

    BitWriter bad_symbol;  // fixed code 286 is not a symbol
    bad_symbol.put(1, 1);
    bad_symbol.put(1, 2);
    bad_symbol.fixed(286);

    // Dynamic headers: code-length codes given by their 3-bit lengths in the format's order.
    auto dynamic = [](const std::vector<unsigned>& length_code_lengths) {
        BitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);  // 257 literal/length codes
        w.put(0, 5);  // 1 distance code
        w.put(static_cast<std::uint32_t>(length_code_lengths.size() - 4), 4);
        for (unsigned len : length_code_lengths) w.put(len, 3);
        return w;
    };
    // Four codes of one bit each cannot exist.
    std::string oversubscribed = dynamic({1, 1, 1, 1}).finish();
    // Symbols 18 (code 1) and 1 (code 0): 257 zero lengths, so no end-of-block code.
    BitWriter no_end = dynamic({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    no_end.code(1, 1);
    no_end.put(127, 7);  // 138 zeros
    no_end.code(1, 1);
    no_end.put(108, 7);  // 119 zeros
    no_end.code(0, 1);   // the distance code has length 1

    struct Case {
        const char* name;
        std::string stream;
        const char* error;
    } cases[] = {
        {"over-subscribed code lengths", oversubscribed, "invalid code lengths set"},
        {"no end-of-block code", no_end.finish(), "invalid code: missing end-of-block"},
        {"empty input", "", "unexpected end of compressed data"},
        {"block type 3", bad_type.finish(), "invalid block type"},
        {"stored lengths", stored, "invalid stored block lengths"},
        {"distance before the start", too_far.finish(), "invalid distance too far back"},
        {"missing end of block", unfinished.finish(), "unexpected end of compressed data"},
        {"missing final block", not_final.finish(), "unexpected end of compressed data"},
        {"length symbol 286", bad_symbol.finish(), "invalid literal/length code"},
    };
    for (const auto& c : cases) {
        std::string error;
        inflate64(c.stream, error);
        EXPECT_EQ(error, c.error) << c.name;
    }
}

class Deflate64Archives : public ::testing::Test {
protected:
    std::string compress(const std::string& content) {
        const auto entry =
            test::first_entry(test::zip_with_7zip(dir_.path(), "sample.bin", content, "-mm=Deflate64 -mx=5"));
        EXPECT_EQ(entry.method, 9);
        EXPECT_EQ(entry.uncompressed_size, content.size());
        return entry.data;
    }
    test::TempDir dir_;
};

TEST_F(Deflate64Archives, DecodesWhat7ZipWritesByteForByte) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"small text", "Velmora launcher, small text, small text, small text.\n"},
        {"mixed 24 MiB", test::mixed_data(24u << 20, 1)},
    };
    for (const auto& c : cases) {
        const std::string packed = compress(c.content);
        // Odd slice sizes so slice ends fall everywhere against internal buffer ends.
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{65537}}) {
            std::string error;
            const std::string out = inflate64(packed, error, chunk);
            EXPECT_EQ(error, "") << c.name;
            EXPECT_EQ(out.size(), c.content.size()) << c.name;
            EXPECT_TRUE(out == c.content) << c.name << " chunk " << chunk;
        }
    }
}

TEST_F(Deflate64Archives, TruncatedOrCorruptedStreamsFailOrEndWithoutCrashing) {
    const std::string content = test::mixed_data(600000, 2);
    const std::string packed = compress(content);
    ASSERT_GT(packed.size(), 1000u);

    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{7}, packed.size() / 2, packed.size() - 1}) {
        std::string error;
        const std::string out = inflate64(packed.substr(0, packed.size() - cut), error);
        EXPECT_FALSE(error.empty()) << "cut " << cut;
        EXPECT_TRUE(content.starts_with(out)) << "cut " << cut;
    }

    // Flipped bytes must either be reported or yield some other output; either way the
    // decoder ends.
    for (std::size_t at = 0; at < packed.size(); at += packed.size() / 97 + 1) {
        std::string corrupt = packed;
        corrupt[at] = static_cast<char>(corrupt[at] ^ 0x5a);
        std::string error;
        const std::string out = inflate64(corrupt, error);
        EXPECT_TRUE(!error.empty() || out != content || corrupt == packed) << "byte " << at;
    }
}

}  // namespace
}  // namespace velmora::zip
