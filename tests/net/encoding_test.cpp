/*
 * Checks how the net code names encodings and turns bytes into UTF-8 text. Small tables of cases
 * cover label lookup, the charset parameter of a media type, malformed UTF-8 and UTF-16, and the
 * choice between byte-order mark and declared charset. The larger tests build every one- or
 * two-byte sequence in a range, work out its pointer by arithmetic, look that up in an index file
 * and compare the result with the decoder's. A Sweep gathers those comparisons and reports them
 * when it goes out of scope, so its scope decides which results are reported together.
 */
#include "net/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.hpp"
#include "net/unicode.hpp"

namespace velmora::net {
namespace {

// U+FFFD as UTF-8. The expected texts repeat it once per error, so these tests pin how many
// replacement characters a broken sequence gives, not just that it gives one.
const std::string fffd = "\xEF\xBF\xBD";

// The lookup ignores letter case and surrounding whitespace, and several labels share one name:
// Latin1, US-ASCII and iso-8859-1 all give windows-1252. Whitespace inside a label is not ignored,
// so "utf 8" is unknown although " UTF8 " is known.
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

// The value comes back unquoted and unescaped but is not looked up as a label. The first charset
// with a value wins: "charset=; charset=utf-16" gives utf-16, while "charset=gbk; charset=utf-8"
// gives gbk. If the type itself is malformed, for example without a slash or with a space in it,
// its parameters are ignored altogether.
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

// A sequence that starts well but is cut off gives one U+FFFD, so F0 9F 98 gives one. A sequence
// that is already wrong at its second byte gives one for each byte here: 80 cannot follow F0, so
// F0 80 80 gives three. The same holds for ED A0 80, which would be the surrogate U+D800, and for
// F4 90 80 80, which would lie beyond U+10FFFF.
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
    // The explicit lengths keep the NUL bytes, at which a conversion from a plain literal would
    // stop. Some literals are split because a following "a" is a hex digit and would join the
    // escape before it. As a worked pair, 3D D8 00 DE in little-endian order is D83D DE00, and
    // 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600. A high surrogate followed by half a unit at the
    // end gives one U+FFFD, not two.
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
    // Bytes that windows-1252 and windows-1250 leave unassigned, such as 81, become the control
    // character of the same number (C2 81 in UTF-8) rather than U+FFFD. For x-user-defined, bytes
    // from 80 up move to U+F780 and on, so FF gives U+F7FF. The replacement encoding gives a
    // single U+FFFD for input of whatever length, but nothing for empty input.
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
    // The decoded text is turned back into code points, so a decoder that gives one letter too
    // many fails just like one that gives the wrong letter.
    for (const auto& [encoding, byte, code_point] : letters)
        EXPECT_EQ(utf8_code_points(decode_as(encoding, std::string(1, byte))), std::u32string(1, code_point))
            << encoding;
}

// ---- against the Standard's own index files --------------------------------------------

// pointer -> code point, read from tests/net/encoding-indexes/index-NAME.txt.
std::map<std::uint32_t, char32_t> read_index(const std::string& name) {
    // The directory is a macro that the build must define.
    const auto path = std::filesystem::path(VELMORA_ENCODING_INDEX_DIR) / ("index-" + name + ".txt");
    std::ifstream in(path);
    std::map<std::uint32_t, char32_t> index;
    std::string line;
    // A file that cannot be opened simply yields no lines here; the check after the loop turns
    // that into a test failure.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::uint32_t pointer = 0;
        std::string code_point;
        fields >> pointer >> code_point;
        // Only the first two fields of a line are used, and base 16 lets stoul accept a 0x prefix.
        // A second field that is not a number makes stoul throw, which also fails the test.
        index[pointer] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
    }
    // This has to be EXPECT, since ASSERT returns without a value and cannot be used in a function
    // that returns a map. The caller therefore goes on with an empty index after the failure.
    EXPECT_FALSE(index.empty()) << path;
    return index;
}

std::string utf8(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

// What a decoder must give for a two-byte sequence: the index's code point, or U+FFFD
// followed by the second byte when that byte is ASCII (it is read again on its own).
std::string expected_pair(const std::map<std::uint32_t, char32_t>& index, std::uint32_t pointer, unsigned trail) {
    // The index is asked first, so an ASCII second byte is split off only when the pair has no
    // mapping. In EUC-KR, 81 41 is pointer 0 and gives U+AC02, whereas C7 41 is unmapped and gives
    // U+FFFD followed by "A".
    if (auto it = index.find(pointer); it != index.end()) return utf8(std::u32string(1, it->second));
    return trail < 0x80 ? fffd + std::string(1, static_cast<char>(trail)) : fffd;
}

// Builds strings that may hold NUL and high bytes without the pitfalls of escapes in literals.
// Values must fit in a byte, because the cast drops higher bits.
std::string bytes_of(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

// Counts mismatches and keeps the first few for the failure message.
class Sweep {
public:
    explicit Sweep(std::string encoding) : encoding_(std::move(encoding)) {}
    // Decodes the bytes on their own, from the decoder's starting state, so each call must pass a
    // complete input including any escape sequences.
    void check(const std::string& bytes, const std::string& expected) {
        ++checked_;
        const std::string got = decode_as(encoding_, bytes);
        if (got == expected) return;
        // The counter goes up for every mismatch, while only the first five are written out. A
        // wholly wrong table then still gives a readable message with the right total.
        if (++mismatches_ <= 5) {
            report_ << "\n  bytes";
            // Going through unsigned char avoids sign extension: E9 prints as e9, not as ffffffe9.
            for (unsigned char b : bytes) report_ << ' ' << std::hex << static_cast<unsigned>(b);
            report_ << std::dec << ": got " << utf8_code_points_text(got) << ", want "
                    << utf8_code_points_text(expected);
        }
    }
    // The result is reported here, not in check, so a Sweep must be destroyed inside the running
    // test. The second expectation catches a loop that never ran, which would otherwise pass with
    // no mismatches.
    ~Sweep() {
        EXPECT_EQ(mismatches_, 0u) << encoding_ << ": " << mismatches_ << " of " << checked_ << " differ"
                                   << report_.str();
        EXPECT_GT(checked_, 0u) << encoding_;
    }

private:
    static std::string utf8_code_points_text(const std::string& text) {
        std::ostringstream out;
        for (char32_t c : utf8_code_points(text))
            out << " U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
        return out.str();
    }
    std::string encoding_;
    std::size_t checked_ = 0;
    std::size_t mismatches_ = 0;
    std::ostringstream report_;
};

// The four Big5 rows are the pairs that decode to two code points each, a letter and a combining
// mark, which a map from pointer to single code point cannot hold. Byte 80 is pinned for several
// encodings because they differ: U+0080 in Shift_JIS, but the euro sign in GBK and gb18030.
TEST(Encoding, DecodesLikeTheStandardWhereOtherDecodersDiffer) {
    const std::vector<std::tuple<std::string, std::string, std::u32string>> cases = {
        {"KOI8-U", "\xAE", U"\u045E"},
        {"KOI8-U", "\xBE", U"\u040E"},
        {"windows-874", "\xDB\xDC\xDD\xDE", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"windows-874", "\xFC\xFD\xFE\xFF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"windows-1253", "\xAA", U"\uFFFD"},
        {"windows-1255", "\xCA", U"\u05BA"},
        {"Shift_JIS", "\x80", U"\u0080"},
        {"GBK", "\x80", U"\u20AC"},
        {"gb18030", "\x80", U"\u20AC"},
        {"gb18030", "\xA3\xA0", U"\u3000"},
        {"GBK", "\xA6\xD9", U"\uFE10"},
        {"Big5", "\x88\x62", U"\u00CA\u0304"},
        {"Big5", "\x88\x64", U"\u00CA\u030C"},
        {"Big5", "\x88\xA3", U"\u00EA\u0304"},
        {"Big5", "\x88\xA5", U"\u00EA\u030C"},
    };
    for (const auto& [encoding, bytes, code_points] : cases)
        EXPECT_EQ(decode_as(encoding, bytes), utf8(code_points)) << encoding << " " << bytes;
}

// The rows walk through sequences that break or end at different steps. In 81 30 81 41 the fourth
// byte is no digit, so the first byte becomes U+FFFD, 30 is read again as "0", and 81 41 then
// decodes as a pair to U+4E04. In ISO-2022-JP two escapes with no character between them give
// U+FFFD, while a line feed as second byte of a pair is swallowed with the error.
TEST(Encoding, MultiByteDecodersFollowTheStandardsStates) {
    const std::vector<std::tuple<std::string, std::string, std::u32string>> cases = {
        // gb18030 four-byte sequences through the ranges, and their edges.
        {"gb18030", bytes_of({0x81, 0x30, 0x81, 0x30}), U"\u0080"},
        {"gb18030", bytes_of({0x81, 0x35, 0xF4, 0x37}), U"\uE7C7"},
        {"gb18030", bytes_of({0x84, 0x31, 0xA4, 0x39}), U"\uFFFF"},
        {"gb18030", bytes_of({0x84, 0x31, 0xA5, 0x30}), U"\uFFFD"},
        {"gb18030", bytes_of({0x90, 0x30, 0x81, 0x30}), U"\U00010000"},
        {"gb18030", bytes_of({0xE3, 0x32, 0x9A, 0x35}), U"\U0010FFFF"},
        {"gb18030", bytes_of({0xE3, 0x32, 0x9A, 0x36}), U"\uFFFD"},
        // Broken sequences give their bytes back to be read again.
        {"gb18030", bytes_of({0x81, 0x30, 0x81, 0x41}), U"\uFFFD0\u4E04"},
        {"gb18030", bytes_of({0x81, 0x30, 0x41}), U"\uFFFD0A"},
        {"gb18030", bytes_of({0x81, 0x41}), U"\u4E04"},
        {"gb18030", bytes_of({0x81, 0x7F}), U"\uFFFD\u007F"},
        {"gb18030", bytes_of({0x81, 0x30}), U"\uFFFD"},
        {"gb18030", bytes_of({0x81, 0x30, 0x81}), U"\uFFFD"},
        {"gb18030", bytes_of({0xFF}), U"\uFFFD"},
        {"Big5", bytes_of({0xA4, 0x40}), U"\u4E00"},
        {"Big5", bytes_of({0x87, 0x40}), U"\u43F0"},
        {"Big5", bytes_of({0x87, 0x45}), U"\U00027267"},
        {"Big5", bytes_of({0xA4, 0x30}), U"\uFFFD0"},
        {"Big5", bytes_of({0xA4}), U"\uFFFD"},
        {"Big5", bytes_of({0x80, 0xFF}), U"\uFFFD\uFFFD"},
        {"EUC-JP", bytes_of({0x8E, 0xA1}), U"\uFF61"},
        {"EUC-JP", bytes_of({0x8F, 0xA2, 0xAF}), U"\u02D8"},
        {"EUC-JP", bytes_of({0x8F, 0xA2, 0x41}), U"\uFFFDA"},
        {"EUC-JP", bytes_of({0x8F, 0x41}), U"\uFFFDA"},
        {"EUC-JP", bytes_of({0x8E, 0xE0}), U"\uFFFD"},
        {"EUC-JP", bytes_of({0xA4}), U"\uFFFD"},
        {"Shift_JIS", bytes_of({0xA1, 0xDF}), U"\uFF61\uFF9F"},
        {"Shift_JIS", bytes_of({0xF0, 0x40}), U"\uE000"},
        {"Shift_JIS", bytes_of({0xF9, 0xFC}), U"\uE757"},
        {"Shift_JIS", bytes_of({0x82, 0x31}), U"\uFFFD1"},
        {"Shift_JIS", bytes_of({0xA0, 0xFD}), U"\uFFFD\uFFFD"},
        {"EUC-KR", bytes_of({0xC7, 0x41}), U"\uFFFDA"},
        {"EUC-KR", bytes_of({0xB0, 0x41}), U"\uCE9A"},
        {"EUC-KR", bytes_of({0x81, 0x41}), U"\uAC02"},
        {"EUC-KR", bytes_of({0xB0}), U"\uFFFD"},
        // ISO-2022-JP: escapes switch the character set; ASCII is the start.
        {"ISO-2022-JP", "\x1B(J\x5C\x7E", U"\u00A5\u203E"},
        {"ISO-2022-JP", "\x1B(I\x21\x5F", U"\uFF61\uFF9F"},
        {"ISO-2022-JP", "\x1B$@\x30\x21\x1B(B", U"\u4E9C"},
        {"ISO-2022-JP", "\x1B$B\x30", U"\uFFFD"},
        {"ISO-2022-JP", "\x1B$B\x30\x0A", U"\uFFFD"},
        {"ISO-2022-JP", "\x1B$B\x30\x1B(Ba", U"\uFFFDa"},
        {"ISO-2022-JP", "\x1B(B\x1B(Ja", U"\uFFFDa"},
        {"ISO-2022-JP", "a\x1B(Bb\x1B(Jc", U"abc"},
        {"ISO-2022-JP", "\x1B(Bx", U"x"},
        {"ISO-2022-JP", "\x1B", U"\uFFFD"},
        {"ISO-2022-JP", "\x1B(", U"\uFFFD("},
        {"ISO-2022-JP", "\x1B$A", U"\uFFFD$A"},
        {"ISO-2022-JP", "\x1Bx", U"\uFFFDx"},
        {"ISO-2022-JP", "\x0E\x0F\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"ISO-8859-8-I", "\xE0\xFF", U"\u05D0\uFFFD"},
    };
    for (const auto& [encoding, bytes, code_points] : cases)
        EXPECT_EQ(decode_as(encoding, bytes), utf8(code_points)) << encoding << " " << bytes;
}

TEST(Encoding, EverySingleByteIndexDecodesAsTheIndexFileSays) {
    // ISO-8859-8-I and x-user-defined are not swept here; the fixed cases above sample them.
    const std::vector<std::string> encodings = {
        "IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",
        "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-10",    "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",
        "ISO-8859-16",  "KOI8-R",       "KOI8-U",         "macintosh",    "windows-874",  "windows-1250",
        "windows-1251", "windows-1252", "windows-1253",   "windows-1254", "windows-1255", "windows-1256",
        "windows-1257", "windows-1258", "x-mac-cyrillic",
    };
    for (const auto& encoding : encodings) {
        // The index files have lower-case names, which matters on file systems that tell case
        // apart.
        const auto index = read_index(ascii_lowercase(encoding));
        Sweep sweep(encoding);
        for (unsigned byte = 0; byte < 256; ++byte) {
            // Index pointers start at byte 80. For lower bytes the unsigned subtraction wraps to a
            // huge pointer, which does no harm because the ASCII branch below is chosen before the
            // iterator is looked at.
            const auto it = index.find(byte - 0x80);
            const std::string want = byte < 0x80         ? std::string(1, static_cast<char>(byte))
                                     : it != index.end() ? utf8(std::u32string(1, it->second))
                                                         : fffd;
            sweep.check(std::string(1, static_cast<char>(byte)), want);
        }
    }
}

TEST(Encoding, EveryTwoByteSequenceDecodesAsTheIndexFilesSay) {
    const auto gb18030 = read_index("gb18030");
    // Both names are held to the same index, so GBK must decode every pair just as gb18030 does.
    for (const std::string encoding : {"GBK", "gb18030"}) {
        Sweep sweep(encoding);
        // Trails start at 40 because in gb18030 the lower bytes 30 to 39 continue a four-byte
        // sequence instead, which has a test of its own.
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail == 0x7F) continue;
                // Each lead has 190 trails: 63 from 40 to 7E and 127 from 80 to FE. Since 7F is
                // left out, trails above it subtract one more. For 81 41 this gives pointer 1, for
                // 81 80 it gives 63, right after 62 for 81 7E.
                const std::uint32_t pointer = (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
                sweep.check(bytes_of({lead, trail}), expected_pair(gb18030, pointer, trail));
            }
    }
    {
        const auto big5 = read_index("big5");
        // These pointers have two code points each, so they are looked up before the index.
        // Pointer 1133 belongs to 88 62: 7 * 157 + 0x62 - 0x40.
        const std::map<std::uint32_t, std::u32string> pairs = {
            {1133, U"\u00CA\u0304"}, {1135, U"\u00CA\u030C"}, {1164, U"\u00EA\u0304"}, {1166, U"\u00EA\u030C"}};
        Sweep sweep("Big5");
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail > 0x7E && trail < 0xA1) continue;
                // Here a lead has 157 trails, 63 from 40 to 7E and 94 from A1 to FE, and the bytes
                // between are skipped. The offset 0x62 closes that gap: 7E gives 62 and A1 gives
                // 63.
                const std::uint32_t pointer = (lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62);
                const auto pair = pairs.find(pointer);
                sweep.check(bytes_of({lead, trail}),
                            pair != pairs.end() ? utf8(pair->second) : expected_pair(big5, pointer, trail));
            }
    }
    {
        const auto euc_kr = read_index("euc-kr");
        Sweep sweep("EUC-KR");
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x41; trail <= 0xFE; ++trail)
                sweep.check(bytes_of({lead, trail}), expected_pair(euc_kr, (lead - 0x81) * 190 + trail - 0x41, trail));
    }
    // Read outside the blocks because EUC-JP, ISO-2022-JP and Shift_JIS all use the first of these
    // two indexes.
    const auto jis0208 = read_index("jis0208");
    const auto jis0212 = read_index("jis0212");
    {
        Sweep euc_jp("EUC-JP");
        Sweep iso_2022_jp("ISO-2022-JP");
        for (unsigned lead = 0xA1; lead <= 0xFE; ++lead)
            for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) {
                // Both bytes run over 94 values, so A4 A2 is 3 * 94 + 1 = 283.
                const std::uint32_t pointer = (lead - 0xA1) * 94 + trail - 0xA1;
                euc_jp.check(bytes_of({lead, trail}), expected_pair(jis0208, pointer, trail));
                // The prefix 8F selects the second index for the same two bytes.
                euc_jp.check(bytes_of({0x8F, lead, trail}), expected_pair(jis0212, pointer, trail));
                // The same pair with the high bits cleared, between the escapes into the two-byte
                // set and back to ASCII. The unshifted trail is passed on purpose: a shifted one
                // is ASCII, and expected_pair would then wait for it after U+FFFD, although this
                // decoder consumes it.
                iso_2022_jp.check("\x1B$B" + bytes_of({lead - 0x80, trail - 0x80}) + "\x1B(B",
                                  expected_pair(jis0208, pointer, trail));
            }
    }
    {
        Sweep sweep("Shift_JIS");
        for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
            // Bytes A0 to DF do not lead a pair; A1 to DF are half-width katakana on their own.
            // The pointer formula below subtracts C1 instead of 81 for the upper leads to close
            // this gap of 64.
            if (lead > 0x9F && lead < 0xE0) continue;
            for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
                if (trail == 0x7F) continue;
                const std::uint32_t pointer =
                    (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
                // Windows' end-user-defined area decodes to private use characters.
                const bool user_defined = pointer >= 8836 && pointer <= 10715;
                // The area starts at F0 40, which is pointer 47 * 188 = 8836 and gives U+E000. It
                // ends at F9 FC, which is 56 * 188 + 187 = 10715 and gives U+E757.
                sweep.check(bytes_of({lead, trail}), user_defined ? utf8(std::u32string(1, 0xE000 - 8836 + pointer))
                                                                  : expected_pair(jis0208, pointer, trail));
            }
        }
    }
}

TEST(Encoding, Gb18030FourByteSequencesFollowTheRangesFile) {
    Sweep sweep("gb18030");
    const auto ranges = read_index("gb18030-ranges");
    // The reverse of the decoder's arithmetic: the four bytes are digits in bases 126, 10, 126 and
    // 10, offset by 81 or 30. Pointer 7457 has the digits 0, 5, 115 and 7, which gives 81 35 F4
    // 37.
    auto bytes_for = [](std::uint32_t pointer) {
        return bytes_of(
            {0x81 + pointer / 12600, 0x30 + pointer / 1260 % 10, 0x81 + pointer / 10 % 126, 0x30 + pointer % 10});
    };
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
        // The first and the last pointer of every range (7457 is the one exception inside).
        sweep.check(bytes_for(it->first), utf8(std::u32string(1, it->second)));
        const auto next = std::next(it);
        // The last range has no successor to give its end, so only its first pointer is checked.
        if (next == ranges.end()) continue;
        const std::uint32_t last = next->first - 1;
        const char32_t want = last == 7457 ? 0xE7C7 : it->second + (last - it->first);
        // Pointers between 39419 (U+FFFF) and 189000 (U+10000) have no character. The range before
        // that gap would seem to reach 188999, so its computed end is skipped.
        if (last > 39419 && last < 189000) continue;
        sweep.check(bytes_for(last), utf8(std::u32string(1, want)));
    }
}

TEST(Encoding, DecodeTextPrefersTheByteOrderMarkThenTheCharset) {
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    // A byte-order mark beats the declared charset and is removed from the text. When there is no
    // mark and the charset is absent, unknown or part of a malformed media type, the body is read
    // as UTF-8, which is why a lone E9 then turns into U+FFFD.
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
