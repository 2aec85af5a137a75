// The Deflate decoder against zlib alone, on streams made by zlib: the same bytes for sound
// streams, and for damaged ones the same bytes up to the defect and the same text, whether
// the defect comes before any output or megabytes in.
#include <gtest/gtest.h>

#include <string>

#include "zip/codec_fixtures.hpp"
#include "zip/writer/zip_writer.hpp"

namespace velmora::zip {
namespace {

using test::bytes;
using test::drain;
using test::mixed_data;
using zip_writer::DeflateEnd;
using zip_writer::raw_deflate;

struct Decoded {
    std::string bytes;
    std::string error;
};

Decoded decode_with(DecoderFactory make, const std::string& stream, std::size_t chunk) {
    Decoded result;
    auto decoder = make({bytes(stream)});
    if (!decoder) {
        result.error = decoder.error().text;
        return result;
    }
    result.bytes = drain(**decoder, chunk, result.error);
    return result;
}

TEST(Inflate, AgreesWithZlibOnSoundAndDamagedStreams) {
    const std::string data = mixed_data(3 << 20, 7);
    const std::string sound = raw_deflate(data, 6);
    const std::string stored_only = raw_deflate(data.substr(0, 200000), 0);

    std::string bad_type = sound;
    bad_type[0] = static_cast<char>(bad_type[0] | 0x06);  // first block: type 3
    const std::string far_back("\x03\x02\x00\x00", 4);    // fixed block: a distance before the start
    const std::string bad_block_later = raw_deflate(data.substr(0, 2 << 20), 6, DeflateEnd::open) + "\x07";
    std::string bad_stored_length = stored_only;
    bad_stored_length[3] = static_cast<char>(bad_stored_length[3] ^ 0x01);  // LEN against NLEN

    struct Case {
        const char* name;
        std::string stream;
        bool sound;
    };
    const Case cases[] = {
        {"sound", sound, true},
        {"stored blocks", stored_only, true},
        {"empty", "", false},
        {"cut short megabytes in", sound.substr(0, sound.size() * 2 / 3), false},
        {"block type 3", bad_type, false},
        {"distance before the start", far_back, false},
        {"block type 3 megabytes in", bad_block_later, false},
        {"stored block lengths", bad_stored_length, false},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const Decoded ours = decode_with(&make_inflate_decoder, c.stream, chunk);
            const Decoded zlib = decode_with(&make_zlib_inflate_decoder, c.stream, chunk);
            EXPECT_EQ(ours.error, zlib.error);
            EXPECT_EQ(ours.bytes.size(), zlib.bytes.size());
            EXPECT_TRUE(ours.bytes == zlib.bytes);
            if (c.sound) {
                EXPECT_EQ(ours.error, "");
                EXPECT_TRUE(ours.bytes == (c.name == std::string("sound") ? data : data.substr(0, 200000)));
            } else {
                EXPECT_NE(ours.error, "");
            }
        }
    }
}

}  // namespace
}  // namespace velmora::zip
