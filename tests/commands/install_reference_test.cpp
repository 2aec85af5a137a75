// Damaged Deflate entries: whatever the fast decoder makes of them, an install ends exactly
// as it would through zlib alone, with zlib's text and, in the file, zlib's bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "support/events.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::test::read_file;
using velmora::test::TempDir;
namespace zw = velmora::zip_writer;

// A game's script: 3,000 numbered lines.
std::string script_text() {
    std::string text;
    for (int i = 1; i <= 3000; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%d: Lorem ipsum dolor sit amet, consectetur adipiscing elit %d\n", i,
                      i * 7919 % 1000);
        text += line;
    }
    return text;
}

// The script deflated, with one bit flipped in its block header. zlib refuses the header
// ("invalid literal/lengths set") before any output; ISA-L takes it, puts out one byte and
// ends the stream there.
std::string damaged_script_stream() {
    std::string stream = zw::raw_deflate(script_text(), 6);
    stream[23] = static_cast<char>(stream[23] ^ 0x80);
    return stream;
}

// An entry of method 8 holding `stream`, recorded with the sizes and CRC-32 of `plain`.
zw::ZipEntrySpec deflate_entry(std::string name, std::string stream, std::string_view plain) {
    zw::ZipEntrySpec entry = zw::stored_entry(std::move(name), plain);
    entry.method = 8;
    entry.data = std::move(stream);
    return entry;
}

TEST(InstallDamagedDeflate, EndsAsZlibAloneWouldWithItsTextAndBytes) {
    const std::string text = script_text();
    const std::string archive = zw::build_zip({zw::stored_entry("first.txt", "written whole"),
                                               deflate_entry("script.txt", damaged_script_stream(), text),
                                               zw::stored_entry("after.txt", "never reached")})
                                    .bytes;
    velmora::test::Served<> server;
    server->Get("/game.zip",
                [&](const httplib::Request&, httplib::Response& res) { res.set_content(archive, "application/zip"); });
    server.start();

    TempDir temp;
    velmora::test::AnyEvents events;
    const velmora::commands::Context ctx{events, temp.root()};
    const fs::path dest = temp.path() / "Game";
    const auto result = velmora::commands::install_game(ctx, server.url("/game.zip"), dest.string(), "1.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "i/o error: invalid literal/lengths set");
    EXPECT_EQ(read_file(dest / "first.txt"), "written whole");
    ASSERT_TRUE(fs::is_regular_file(dest / "script.txt"));
    EXPECT_EQ(fs::file_size(dest / "script.txt"), 0u);  // zlib wrote nothing before the defect
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
    EXPECT_FALSE(fs::exists(dest / ".version"));
}

}  // namespace
