#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "zip/codec_fixtures.hpp"
#include "zip/decoder.hpp"

namespace velmora::zip {
namespace {

using test::bytes;
using test::drain;

constexpr std::uint64_t bytes_per_mib = 1u << 20;

std::string header(unsigned order, unsigned mib, unsigned restore) {
    const unsigned word = (order - 1) | ((mib - 1) << 4) | (restore << 12);
    return {static_cast<char>(word & 0xff), static_cast<char>(word >> 8)};
}

std::string unpack(const std::string& packed, std::uint64_t size, std::string& error, std::size_t chunk = 100000,
                   std::uint64_t max_memory = 256 * bytes_per_mib) {
    auto decoder = make_ppmd_decoder({bytes(packed), size, max_memory});
    if (!decoder) {
        error = decoder.error().text;
        return {};
    }
    return drain(**decoder, chunk, error);
}

class PpmdArchives : public ::testing::Test {
protected:
    // Compresses with 7-Zip and checks that the stream header says what was asked for, so
    // each case really covers its order, memory size and restoration method.
    test::StoredEntry compress(const std::string& content, unsigned order, unsigned mib, unsigned restore) {
        // 7-Zip picks cut-off from level 7 up, restart below.
        const std::string switches = "-mm=PPMd -mo=" + std::to_string(order) + " -mmem=" + std::to_string(mib) +
                                     "m -mx=" + (restore == 1 ? "9" : "5");
        auto entry = test::first_entry(test::zip_with_7zip(dir_.path(), "sample.bin", content, switches));
        EXPECT_EQ(entry.method, 98);
        EXPECT_EQ(entry.uncompressed_size, content.size());
        EXPECT_EQ(entry.data.substr(0, 2), header(order, mib, restore));
        return entry;
    }
    test::TempDir dir_;
};

TEST_F(PpmdArchives, DecodesWhat7ZipWritesByteForByte) {
    const std::string text = "Velmora keeps your games, your saves and your evenings.\n";
    struct Case {
        const char* name;
        unsigned order, mib, restore;
        std::string content;
    } cases[] = {
        {"small text, order 6", 6, 1, 0, text},
        {"order 2 restarts in 1 MiB", 2, 1, 0, test::mixed_data(4u << 20, 3)},
        {"order 6 restarts in 2 MiB", 6, 2, 0, test::mixed_data(6u << 20, 4)},
        {"order 8 cut-off in 1 MiB, 20 MiB", 8, 1, 1, test::mixed_data(20u << 20, 5)},
        {"order 16 cut-off in 3 MiB", 16, 3, 1, test::mixed_data(5u << 20, 6)},
        {"order 8 cut-off, room to spare", 8, 32, 1, test::mixed_data(2u << 20, 7)},
    };
    for (const auto& c : cases) {
        const auto entry = compress(c.content, c.order, c.mib, c.restore);
        std::string error;
        const std::string out = unpack(entry.data, entry.uncompressed_size, error, 65521);
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(out.size(), c.content.size()) << c.name;
        EXPECT_TRUE(out == c.content) << c.name;
    }
}

TEST_F(PpmdArchives, TruncatedOrCorruptedStreamsFailOrEndWithoutCrashing) {
    const std::string content = test::mixed_data(150000, 8);
    const auto entry = compress(content, 6, 1, 0);
    const std::string& packed = entry.data;

    for (std::size_t keep : {std::size_t{6}, std::size_t{100}, packed.size() / 2, packed.size() - 40}) {
        std::string error;
        const std::string out = unpack(packed.substr(0, keep), content.size(), error);
        EXPECT_EQ(error, "truncated PPMd data") << "kept " << keep;
        EXPECT_LT(out.size(), content.size()) << "kept " << keep;
    }

    for (std::size_t at = 2; at < packed.size(); at += packed.size() / 23 + 1) {
        std::string corrupt = packed;
        corrupt[at] = static_cast<char>(corrupt[at] ^ 0x21);
        std::string error;
        const std::string out = unpack(corrupt, content.size(), error);
        EXPECT_TRUE(!error.empty() || out != content) << "byte " << at;
        EXPECT_LE(out.size(), content.size());
    }
}

TEST(Ppmd, RefusesBadHeadersAndModelsAboveTheMemoryCap) {
    const std::string body(16, '\x11');
    struct Case {
        const char* name;
        std::string stream;
        std::uint64_t max_memory;
        const char* error;
    } cases[] = {
        {"order 1", header(1, 1, 0) + body, 256 * bytes_per_mib, "invalid PPMd model order 1"},
        {"freeze", header(6, 1, 2) + body, 256 * bytes_per_mib, "unsupported PPMd restoration method 2 (freeze)"},
        {"method 3", header(6, 1, 3) + body, 256 * bytes_per_mib, "invalid PPMd restoration method 3"},
        {"above the cap", header(6, 200, 0) + body, 64 * bytes_per_mib,
         "PPMd model needs 200 MiB of memory, more than the 64 MiB allowed"},
        {"one byte", std::string(1, '\x05'), 256 * bytes_per_mib, "truncated PPMd data"},
        {"no coder bytes", header(6, 1, 0) + "\x01\x02", 256 * bytes_per_mib, "invalid PPMd data"},
        {"impossible coder start", header(6, 1, 0) + std::string(4, '\xff'), 256 * bytes_per_mib, "invalid PPMd data"},
    };
    for (const auto& c : cases) {
        std::string error;
        unpack(c.stream, 10, error, 100000, c.max_memory);
        EXPECT_EQ(error, c.error) << c.name;
    }

    // An empty entry may have no data at all.
    std::string error;
    EXPECT_EQ(unpack("", 0, error), "");
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace velmora::zip
