#include "net/encoding.hpp"

#include <gtest/gtest.h>

#include "net/fetch.hpp"
#include "net/unicode.hpp"

namespace velmora::net {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Encoding, LabelsNameTheirEncoding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"utf-8", "UTF-8"},
        {" UTF8 ", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"iso-8859-1", "windows-1252"},
        {"Latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"\tascii\n", "windows-1252"},
        {"unicode", "UTF-16LE"},
        {"utf-16", "UTF-16LE"},
        {"utf-16be", "UTF-16BE"},
        {"koi", "KOI8-R"},
        {"x-sjis", "Shift_JIS"},
        {"windows-949", "EUC-KR"},
        {"gb2312", "GBK"},
        {"big5-hkscs", "Big5"},
        {"iso-8859-8-i", "ISO-8859-8-I"},
        {"iso-8859-9", "windows-1254"},
        {"tis-620", "windows-874"},
        {"hz-gb-2312", "replacement"},
        {"x-user-defined", "x-user-defined"},
        {"x-mac-ukrainian", "x-mac-cyrillic"},
    };
    for (const auto& [label, name] : cases) EXPECT_EQ(encoding_for_label(label), name) << label;
    for (const std::string label : {"", "utf-7", "latin-1", "utf 8", "iso-8859-1x"})
        EXPECT_FALSE(encoding_for_label(label)) << label;
}

TEST(Encoding, FindsTheCharsetOfValidMediaTypes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"application/json; charset=iso-8859-1", "iso-8859-1"},
        {"text/plain;charset=\"windows-1251\"", "windows-1251"},
        {"text/plain; format=flowed; CHARSET=koi8-r ;x=y", "koi8-r"},
        {"text/plain; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain; charset=; charset=utf-16", "utf-16"},
        {"text/plain; charset=gbk; charset=utf-8", "gbk"},
        {"text/html", std::nullopt},
        {"", std::nullopt},
        {"text; charset=latin1", std::nullopt},
        {"/plain; charset=latin1", std::nullopt},
        {"te xt/plain; charset=latin1", std::nullopt},
    };
    for (const auto& [type, charset] : cases) EXPECT_EQ(charset_parameter(type), charset) << type;
}

TEST(Encoding, Utf8MalformedSequencesBecomeReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf" + fffd},
        {"\xC3", fffd},
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"\xF0\x80\x80", fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a\xC0\xAF"
         "b",
         "a" + fffd + fffd + "b"},
        {"\xF0\x9F\x98", fffd},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF\xFE", fffd + fffd},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_as("UTF-8", bytes), text);
}

TEST(Encoding, Utf16UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"UTF-16LE", std::string("a\0b\0", 4), "ab"},
        {"UTF-16BE", std::string("\0a\0b", 4), "ab"},
        {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        {"UTF-16BE", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
        {"UTF-16LE",
         std::string("\x3D\xD8"
                     "a\0",
                     4),
         fffd + "a"},
        {"UTF-16LE",
         std::string("\x00\xDE"
                     "a\0",
                     4),
         fffd + "a"},
        {"UTF-16LE", std::string("a\0b", 3), "a" + fffd},
        {"UTF-16LE", "\x3D\xD8", fffd},
        {"UTF-16LE",
         "\x3D\xD8"
         "a",
         fffd},
    };
    for (const auto& [encoding, bytes, text] : cases) EXPECT_EQ(decode_as(encoding, bytes), text);
}

TEST(Encoding, LegacyEncodingsDecode) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"windows-1252", "caf\xE9 \x80\x81\x9F", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81\xC5\xB8"},
        {"windows-1250", "\x8A\x81", "\xC5\xA0\xC2\x81"},
        {"windows-1251", "\xC0", "\xD0\x90"},
        {"windows-874", "\xA1", "\xE0\xB8\x81"},
        {"IBM866", "\x80", "\xD0\x90"},
        {"ISO-8859-2", "\xA3", "\xC5\x81"},
        {"ISO-8859-8-I", "\xE0", "\xD7\x90"},
        {"ISO-8859-16", "\xA1\xDE\xE9", "\xC4\x84\xC8\x9A\xC3\xA9"},
        {"KOI8-R", "\xC1", "\xD0\xB0"},
        {"KOI8-U", "\xA4", "\xD1\x94"},
        {"macintosh", "\x8E", "\xC3\xA9"},
        {"x-mac-cyrillic", "\x80", "\xD0\x90"},
        {"GBK", "\xC4\xE3", "\xE4\xBD\xA0"},
        {"gb18030", "\xC4\xE3", "\xE4\xBD\xA0"},
        {"Big5", "\xA4\x40", "\xE4\xB8\x80"},
        {"EUC-JP", "\xA4\xA2", "\xE3\x81\x82"},
        {"ISO-2022-JP", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
        {"Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
        {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
        {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"replacement", "anything", fffd},
        {"replacement", "", ""},
    };
    for (const auto& [encoding, bytes, text] : cases) EXPECT_EQ(decode_as(encoding, bytes), text) << encoding;

    // One letter of every other single-byte encoding, so a converter missing from ICU shows.
    const std::vector<std::tuple<std::string, char, char32_t>> letters = {
        {"ISO-8859-3", '\xA1', 0x0126},   {"ISO-8859-4", '\xA1', 0x0104},   {"ISO-8859-5", '\xB0', 0x0410},
        {"ISO-8859-6", '\xC7', 0x0627},   {"ISO-8859-7", '\xC1', 0x0391},   {"ISO-8859-8", '\xE0', 0x05D0},
        {"ISO-8859-10", '\xA1', 0x0104},  {"ISO-8859-13", '\xA1', 0x201D},  {"ISO-8859-14", '\xA1', 0x1E02},
        {"ISO-8859-15", '\xA4', 0x20AC},  {"windows-1253", '\xC1', 0x0391}, {"windows-1254", '\xD0', 0x011E},
        {"windows-1255", '\xE0', 0x05D0}, {"windows-1256", '\xC7', 0x0627}, {"windows-1257", '\xC0', 0x0104},
        {"windows-1258", '\xC3', 0x0102},
    };
    for (const auto& [encoding, byte, code_point] : letters)
        EXPECT_EQ(utf8_code_points(decode_as(encoding, std::string(1, byte))), std::u32string(1, code_point))
            << encoding;
}

TEST(Encoding, DecodeTextPrefersTheByteOrderMarkThenTheCharset) {
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF[1]", "application/json; charset=iso-8859-1", "[1]"},
        {std::string("\xFF\xFE[\0]\0", 6), "application/json; charset=utf-8", "[]"},
        {std::string("\xFE\xFF\0[\0]", 6), "", "[]"},
        {"\xEF\xBB\xBF", "", ""},
        {"caf\xE9", "application/json; charset=iso-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "application/json", "caf" + fffd},
        {"caf\xE9", "", "caf" + fffd},
        {"caf\xE9", "text/plain; charset=no-such-thing", "caf" + fffd},
        {"caf\xE9", "garbage; charset=latin1", "caf" + fffd},
        {"\xC0", "text/plain; charset=\"CP1251\"", "\xD0\x90"},
        {"", "text/plain", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace velmora::net
