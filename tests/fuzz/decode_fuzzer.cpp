// libFuzzer target for text decoding. The first byte picks an encoding (or, past the
// list, the whole response path: a Content-Type line, then the body); the rest is the
// body. Besides crashes it traps when the text is not well-formed UTF-8, or when an
// encoding that maps ASCII to itself changes a body of ASCII bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "net/encoding.hpp"

namespace {

constexpr std::array<std::string_view, 40> encodings = {
    "UTF-8",          "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",     "ISO-8859-5",   "ISO-8859-6",
    "ISO-8859-7",     "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",    "ISO-8859-14",  "ISO-8859-15",
    "ISO-8859-16",    "KOI8-R",       "KOI8-U",       "macintosh",    "windows-874",    "windows-1250", "windows-1251",
    "windows-1252",   "windows-1253", "windows-1254", "windows-1255", "windows-1256",   "windows-1257", "windows-1258",
    "x-mac-cyrillic", "GBK",          "gb18030",      "Big5",         "EUC-JP",         "ISO-2022-JP",  "Shift_JIS",
    "EUC-KR",         "replacement",  "UTF-16BE",     "UTF-16LE",     "x-user-defined",
};

bool ascii_compatible(std::string_view encoding) {
    return encoding != "ISO-2022-JP" && encoding != "replacement" && encoding.substr(0, 6) != "UTF-16";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text;
    if (data[0] < encodings.size()) {
        const std::string_view encoding = encodings[data[0]];
        text = velmora::net::decode_as(encoding, body);
        const bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return c >= 0; });
        if (ascii && ascii_compatible(encoding) && text != body) __builtin_trap();
    } else {
        const std::size_t line_end = std::min(body.find('\n'), body.size());
        const std::string_view content_type = body.substr(0, line_end);
        if (auto charset = velmora::net::charset_parameter(content_type)) velmora::net::encoding_for_label(*charset);
        text = velmora::net::decode_text(body.substr(std::min(line_end + 1, body.size())), content_type);
    }
    if (!velmora::is_valid_utf8(text)) __builtin_trap();
    return 0;
}
