#include "net/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.hpp"

#include "net/unicode.hpp"

namespace velmora::net {
namespace {

struct Encoding {
    std::string_view name;
    std::vector<std::string_view> labels;
};

// Every encoding and label of the Encoding Standard.
const std::array<Encoding, 40>& encodings() {
    static const std::array<Encoding, 40> table = {{
        {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
          "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
          "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
          "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
          "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
          "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
          "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
          "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
          "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
          "ksc_5601", "windows-949"}},
        {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    }};
    return table;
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

struct SingleByteTable {
    std::string_view name;
    std::array<char16_t, 128> high;
};

struct Gb18030Range {
    std::uint32_t pointer;
    char32_t code_point;
};

#include "net/encoding_tables.inc"

constexpr char32_t replacement_character = 0xFFFD;
constexpr int end_of_input = -1;

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

bool in_range(int byte, int low, int high) { return byte >= low && byte <= high; }

// Code point 0 stands for "no code point" in every index.
template <std::size_t size>
char32_t index_code_point(const std::array<char16_t, size>& index, std::size_t pointer) {
    return pointer < size ? index[pointer] : 0;
}

char32_t big5_code_point(std::size_t pointer) {
    if (pointer < big5_first_pointer || pointer - big5_first_pointer >= big5_low.size()) return 0;
    const std::size_t at = pointer - big5_first_pointer;
    const bool plane2 = (big5_plane2[at / 64] >> (at % 64)) & 1;
    return plane2 ? char32_t{0x20000} | big5_low[at] : char32_t{big5_low[at]};
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    // The first range starts at pointer 0, so there is always one at or before `pointer`.
    const auto after = std::upper_bound(gb18030_ranges.begin(), gb18030_ranges.end(), pointer,
                                        [](std::uint32_t p, const Gb18030Range& range) { return p < range.pointer; });
    const Gb18030Range& range = *(after - 1);
    return range.code_point + (pointer - range.pointer);
}

// Decoded text, with U+FFFD for each error the decoder reports.
class Output {
public:
    explicit Output(std::size_t input_size) { text_.reserve(input_size); }
    void put(char32_t code_point) { append_utf8(text_, code_point); }
    void put_or_error(char32_t code_point) { put(code_point != 0 ? code_point : replacement_character); }
    void error() { put(replacement_character); }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

std::string decode_single_byte(const SingleByteTable& table, std::string_view bytes) {
    Output out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = byte_at(bytes, i);
        if (byte < 0x80)
            out.put(byte);
        else
            out.put_or_error(table.high[byte - 0x80]);
    }
    return out.take();
}

// The decoders below follow the Standard's byte handlers. "Restoring" bytes to the input
// means stepping back over them: they are always the bytes just read.

std::string decode_gb18030(std::string_view bytes) {
    Output out(bytes.size());
    unsigned first = 0;
    unsigned second = 0;
    unsigned third = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = byte_at(bytes, i++);
        if (third != 0) {
            if (!in_range(byte, 0x30, 0x39)) {
                i -= 3;  // second, third and this byte
                first = second = third = 0;
                out.error();
                continue;
            }
            const std::uint32_t pointer =
                (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) + (third - 0x81) * 10 + byte - 0x30;
            first = second = third = 0;
            out.put_or_error(gb18030_ranges_code_point(pointer));
            continue;
        }
        if (second != 0) {
            if (in_range(byte, 0x81, 0xFE)) {
                third = byte;
                continue;
            }
            i -= 2;  // second and this byte
            first = second = 0;
            out.error();
            continue;
        }
        if (first != 0) {
            if (in_range(byte, 0x30, 0x39)) {
                second = byte;
                continue;
            }
            const unsigned leading = first;
            first = 0;
            const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
            char32_t code_point = 0;
            if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE))
                code_point = index_code_point(gb18030, (leading - 0x81) * 190 + (byte - offset));
            if (code_point != 0) {
                out.put(code_point);
                continue;
            }
            if (byte < 0x80) --i;
            out.error();
            continue;
        }
        if (byte < 0x80)
            out.put(byte);
        else if (byte == 0x80)
            out.put(0x20AC);
        else if (byte <= 0xFE)
            first = byte;
        else
            out.error();
    }
    if (first != 0 || second != 0 || third != 0) out.error();
    return out.take();
}

std::string decode_big5(std::string_view bytes) {
    Output out(bytes.size());
    unsigned leading = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = byte_at(bytes, i++);
        if (leading != 0) {
            const unsigned lead = leading;
            leading = 0;
            const unsigned offset = byte < 0x7F ? 0x40 : 0x62;
            char32_t code_point = 0;
            if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0xA1, 0xFE)) {
                const std::size_t pointer = (lead - 0x81) * 157 + (byte - offset);
                // Four pointers decode to a letter and a combining mark: no single code point.
                switch (pointer) {
                    case 1133:
                        out.put(0x00CA), out.put(0x0304);
                        continue;
                    case 1135:
                        out.put(0x00CA), out.put(0x030C);
                        continue;
                    case 1164:
                        out.put(0x00EA), out.put(0x0304);
                        continue;
                    case 1166:
                        out.put(0x00EA), out.put(0x030C);
                        continue;
                    default:
                        code_point = big5_code_point(pointer);
                }
            }
            if (code_point != 0) {
                out.put(code_point);
                continue;
            }
            if (byte < 0x80) --i;
            out.error();
            continue;
        }
        if (byte < 0x80)
            out.put(byte);
        else if (in_range(byte, 0x81, 0xFE))
            leading = byte;
        else
            out.error();
    }
    if (leading != 0) out.error();
    return out.take();
}

std::string decode_euc_jp(std::string_view bytes) {
    Output out(bytes.size());
    unsigned leading = 0;
    bool jis0212_next = false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = byte_at(bytes, i++);
        if (leading == 0x8E && in_range(byte, 0xA1, 0xDF)) {
            leading = 0;
            out.put(0xFF61 - 0xA1 + byte);
            continue;
        }
        if (leading == 0x8F && in_range(byte, 0xA1, 0xFE)) {
            jis0212_next = true;
            leading = byte;
            continue;
        }
        if (leading != 0) {
            const unsigned lead = leading;
            leading = 0;
            char32_t code_point = 0;
            if (in_range(lead, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
                const std::size_t pointer = (lead - 0xA1) * 94 + byte - 0xA1;
                code_point = jis0212_next ? index_code_point(jis0212, pointer) : index_code_point(jis0208, pointer);
            }
            jis0212_next = false;
            if (code_point != 0) {
                out.put(code_point);
                continue;
            }
            if (byte < 0x80) --i;
            out.error();
            continue;
        }
        if (byte < 0x80)
            out.put(byte);
        else if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE))
            leading = byte;
        else
            out.error();
    }
    if (leading != 0) out.error();
    return out.take();
}

std::string decode_iso_2022_jp(std::string_view bytes) {
    enum class State { ascii, roman, katakana, leading_byte, trailing_byte, escape_start, escape };
    Output out(bytes.size());
    State state = State::ascii;
    State output_state = State::ascii;
    unsigned leading = 0;
    bool output = false;
    std::size_t i = 0;
    for (;;) {
        const int byte = i < bytes.size() ? static_cast<int>(byte_at(bytes, i)) : end_of_input;
        if (byte != end_of_input) ++i;
        switch (state) {
            case State::ascii:
            case State::roman:
                if (byte == end_of_input) return out.take();
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                if (state == State::roman && byte == 0x5C) {
                    out.put(0x00A5);
                } else if (state == State::roman && byte == 0x7E) {
                    out.put(0x203E);
                } else if (byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
                    out.put(static_cast<char32_t>(byte));
                } else {
                    out.error();
                }
                break;
            case State::katakana:
                if (byte == end_of_input) return out.take();
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                if (in_range(byte, 0x21, 0x5F))
                    out.put(static_cast<char32_t>(0xFF61 - 0x21 + byte));
                else
                    out.error();
                break;
            case State::leading_byte:
                if (byte == end_of_input) return out.take();
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                if (in_range(byte, 0x21, 0x7E)) {
                    leading = static_cast<unsigned>(byte);
                    state = State::trailing_byte;
                } else {
                    out.error();
                }
                break;
            case State::trailing_byte:
                if (byte == 0x1B) {
                    state = State::escape_start;
                    out.error();
                    break;
                }
                state = State::leading_byte;
                if (in_range(byte, 0x21, 0x7E))
                    out.put_or_error(index_code_point(jis0208, (leading - 0x21) * 94 + byte - 0x21));
                else
                    out.error();
                break;
            case State::escape_start:
                if (byte == 0x24 || byte == 0x28) {
                    leading = static_cast<unsigned>(byte);
                    state = State::escape;
                    break;
                }
                if (byte != end_of_input) --i;
                output = false;
                state = output_state;
                out.error();
                break;
            case State::escape: {
                const unsigned lead = leading;
                leading = 0;
                std::optional<State> next;
                if (lead == 0x28 && byte == 0x42) next = State::ascii;
                if (lead == 0x28 && byte == 0x4A) next = State::roman;
                if (lead == 0x28 && byte == 0x49) next = State::katakana;
                if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::leading_byte;
                if (next) {
                    state = output_state = *next;
                    // Two escapes with nothing between them: the first one's switch was for nothing.
                    if (output) out.error();
                    output = true;
                    break;
                }
                i -= byte == end_of_input ? 1 : 2;  // the escape's second byte (and this one)
                output = false;
                state = output_state;
                out.error();
                break;
            }
        }
    }
}

std::string decode_shift_jis(std::string_view bytes) {
    Output out(bytes.size());
    unsigned leading = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = byte_at(bytes, i++);
        if (leading != 0) {
            const unsigned lead = leading;
            leading = 0;
            const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
            const unsigned lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
            char32_t code_point = 0;
            if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFC)) {
                const std::size_t pointer = (lead - lead_offset) * 188 + byte - offset;
                // Windows' end-user-defined characters: the private use area.
                code_point = in_range(static_cast<int>(pointer), 8836, 10715) ? char32_t(0xE000 - 8836 + pointer)
                                                                              : index_code_point(jis0208, pointer);
            }
            if (code_point != 0) {
                out.put(code_point);
                continue;
            }
            if (byte < 0x80) --i;
            out.error();
            continue;
        }
        if (byte <= 0x80)
            out.put(byte);
        else if (in_range(byte, 0xA1, 0xDF))
            out.put(0xFF61 - 0xA1 + byte);
        else if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC))
            leading = byte;
        else
            out.error();
    }
    if (leading != 0) out.error();
    return out.take();
}

std::string decode_euc_kr(std::string_view bytes) {
    Output out(bytes.size());
    unsigned leading = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = byte_at(bytes, i++);
        if (leading != 0) {
            const unsigned lead = leading;
            leading = 0;
            char32_t code_point = 0;
            if (in_range(byte, 0x41, 0xFE)) code_point = index_code_point(euc_kr, (lead - 0x81) * 190 + (byte - 0x41));
            if (code_point != 0) {
                out.put(code_point);
                continue;
            }
            if (byte < 0x80) --i;
            out.error();
            continue;
        }
        if (byte < 0x80)
            out.put(byte);
        else if (in_range(byte, 0x81, 0xFE))
            leading = byte;
        else
            out.error();
    }
    if (leading != 0) out.error();
    return out.take();
}

std::string decode_x_user_defined(std::string_view bytes) {
    Output out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = byte_at(bytes, i);
        out.put(byte < 0x80 ? char32_t{byte} : char32_t{0xF780u + (byte - 0x80u)});
    }
    return out.take();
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
    const std::string key = ascii_lowercase(trim_http_whitespace(label));
    for (const auto& e : encodings())
        for (auto l : e.labels)
            if (l == key) return e.name;
    return std::nullopt;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
    const std::string_view s = trim_http_whitespace(content_type);
    std::size_t pos = s.find('/');
    if (pos == std::string_view::npos || !token(s.substr(0, pos))) return std::nullopt;
    ++pos;
    std::size_t end = std::min(s.find(';', pos), s.size());
    if (!token(trim_http_whitespace(s.substr(pos, end - pos)))) return std::nullopt;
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
            value = std::string(trim_http_whitespace(s.substr(pos, value_end - pos)));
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
    // One error for the whole input, then nothing: the encoding exists to stop decoding.
    if (name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (name == "x-user-defined") return decode_x_user_defined(bytes);
    if (name == "GBK" || name == "gb18030") return decode_gb18030(bytes);
    if (name == "Big5") return decode_big5(bytes);
    if (name == "EUC-JP") return decode_euc_jp(bytes);
    if (name == "ISO-2022-JP") return decode_iso_2022_jp(bytes);
    if (name == "Shift_JIS") return decode_shift_jis(bytes);
    if (name == "EUC-KR") return decode_euc_kr(bytes);
    // ISO-8859-8-I differs from ISO-8859-8 only in the direction text is laid out.
    const std::string_view table_name = name == "ISO-8859-8-I" ? std::string_view("ISO-8859-8") : name;
    for (const auto& table : single_byte_tables)
        if (table.name == table_name) return decode_single_byte(table, bytes);
    return sanitize_utf8(bytes);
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
