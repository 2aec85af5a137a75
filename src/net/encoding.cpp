#include "net/encoding.hpp"
#include "core/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "net/fetch.hpp"
#include "net/unicode.hpp"

namespace velmora::net {
namespace {

struct Encoding {
    std::string_view name;
    std::string_view icu_name;  // empty: decoded here, not by ICU
    std::vector<std::string_view> labels;
};

// Every encoding and label of the Encoding Standard.
const std::array<Encoding, 40>& encodings() {
    static const std::array<Encoding, 40> table = {{
        {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         "ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
          "latin2"}},
        {"ISO-8859-3",
         "ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
          "latin3"}},
        {"ISO-8859-4",
         "ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
          "latin4"}},
        {"ISO-8859-5",
         "ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         "ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         "ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
          "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         "ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
          "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         "ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", "", {"iso-8859-16"}},
        {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", "windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         "",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         "windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
          "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         "gb18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
        {"gb18030", "gb18030", {"gb18030"}},
        {"Big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         "windows-31j",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"EUC-KR",
         "windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
          "ksc_5601", "windows-949"}},
        {"replacement",
         "",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", "", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", "", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", "", {"x-user-defined"}},
    }};
    return table;
}

const Encoding* find_encoding(std::string_view name) {
    for (const auto& e : encodings())
        if (e.name == name) return &e;
    return nullptr;
}

bool http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

bool quoted_string_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E) || u >= 0x80;
}

std::string_view trim_http(std::string_view s) {
    while (!s.empty() && http_whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && http_whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// The Windows code pages leave a few bytes of 0x80-0x9F unassigned; browsers decode
// them as the C1 control of the same number.
constexpr std::array<char16_t, 32> windows_1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// ICU ships no ISO-8859-16 converter; its upper half differs from Latin-1 in places.
constexpr std::array<char16_t, 96> iso_8859_16_high = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

struct CallbackContext {
    bool c1_for_unassigned;
};

void replacement_callback(const void* context, UConverterToUnicodeArgs* args, const char* bytes, int32_t length,
                          UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;
    const auto* ctx = static_cast<const CallbackContext*>(context);
    *error = U_ZERO_ERROR;
    UChar out = 0xFFFD;
    if (ctx->c1_for_unassigned && reason == UCNV_UNASSIGNED && length == 1) {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte >= 0x80 && byte <= 0x9F) out = byte;
    }
    ucnv_cbToUWriteUChars(args, &out, 1, 0, error);
}

std::string decode_with_icu(const Encoding& encoding, std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_open(std::string(encoding.icu_name).c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) return sanitize_utf8(bytes);
    CallbackContext context{encoding.name.substr(0, 8) == "windows-"};
    ucnv_setToUCallBack(converter.get(), replacement_callback, &context, nullptr, nullptr, &status);
    std::u16string units(bytes.size() * 2 + 16, u'\0');
    const char* source = bytes.data();
    const char* source_end = bytes.data() + bytes.size();
    UChar* target = units.data();
    std::size_t written = 0;
    while (true) {
        status = U_ZERO_ERROR;
        target = units.data() + written;
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr, true,
                       &status);
        written = static_cast<std::size_t>(target - units.data());
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        units.resize(units.size() * 2);
    }
    units.resize(written);
    return utf16_to_utf8(units);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    }
    return utf16_to_utf8(units, bytes.size() % 2 != 0);
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string key = ascii_lowercase(trim_http(label));
    for (const auto& e : encodings())
        for (auto l : e.labels)
            if (l == key) return e.name;
    return std::nullopt;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
    const std::string_view s = trim_http(content_type);
    std::size_t pos = s.find('/');
    if (pos == std::string_view::npos || !token(s.substr(0, pos))) return std::nullopt;
    ++pos;
    std::size_t end = std::min(s.find(';', pos), s.size());
    if (!token(trim_http(s.substr(pos, end - pos)))) return std::nullopt;
    pos = end;
    while (pos < s.size()) {
        ++pos;  // the ';'
        while (pos < s.size() && http_whitespace(s[pos])) ++pos;
        std::size_t name_end = pos;
        while (name_end < s.size() && s[name_end] != ';' && s[name_end] != '=') ++name_end;
        const std::string name = ascii_lowercase(s.substr(pos, name_end - pos));
        pos = name_end;
        if (pos < s.size() && s[pos] == ';') continue;
        if (pos >= s.size()) break;
        ++pos;  // the '='
        if (pos >= s.size()) break;
        std::string value;
        if (s[pos] == '"') {
            ++pos;
            while (pos < s.size()) {
                if (s[pos] == '"') {
                    ++pos;
                    break;
                }
                if (s[pos] == '\\') {
                    ++pos;
                    if (pos >= s.size()) {
                        value += '\\';
                        break;
                    }
                }
                value += s[pos++];
            }
            while (pos < s.size() && s[pos] != ';') ++pos;
        } else {
            const std::size_t value_end = std::min(s.find(';', pos), s.size());
            value = std::string(trim_http(s.substr(pos, value_end - pos)));
            pos = value_end;
            if (value.empty()) continue;
        }
        if (name == "charset" && std::all_of(value.begin(), value.end(), quoted_string_char)) return value;
        // Another parameter, or an unusable charset value: only the first charset counts,
        // and a refused one leaves room for a later one.
    }
    return std::nullopt;
}

std::string decode_as(std::string_view name, std::string_view bytes) {
    if (name == "UTF-8") return sanitize_utf8(bytes);
    if (name == "UTF-16LE") return decode_utf16(bytes, false);
    if (name == "UTF-16BE") return decode_utf16(bytes, true);
    if (name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    std::string out;
    out.reserve(bytes.size());
    if (name == "x-user-defined") {
        for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
        return out;
    }
    if (name == "windows-1252") {
        for (unsigned char b : bytes)
            append_utf8(out, (b >= 0x80 && b <= 0x9F) ? char32_t{windows_1252_high[b - 0x80u]} : char32_t{b});
        return out;
    }
    if (name == "ISO-8859-16") {
        for (unsigned char b : bytes) append_utf8(out, b >= 0xA0 ? char32_t{iso_8859_16_high[b - 0xA0u]} : char32_t{b});
        return out;
    }
    const Encoding* encoding = find_encoding(name);
    if (encoding == nullptr || encoding->icu_name.empty()) return sanitize_utf8(bytes);
    return decode_with_icu(*encoding, bytes);
}

std::string decode_text(std::string_view body, std::string_view content_type) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_as("UTF-8", body.substr(3));
    if (body.substr(0, 2) == "\xFF\xFE") return decode_as("UTF-16LE", body.substr(2));
    if (body.substr(0, 2) == "\xFE\xFF") return decode_as("UTF-16BE", body.substr(2));
    if (auto charset = charset_parameter(content_type)) {
        const auto encoding = encoding_for_label(*charset);
        return decode_as(encoding ? *encoding : "UTF-8", body);
    }
    return decode_as("UTF-8", body);
}

}  // namespace velmora::net
