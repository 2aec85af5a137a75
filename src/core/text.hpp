#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Removes every code point with the Unicode White_Space property from both ends of
// UTF-8 text; inner characters are untouched. Invalid UTF-8 at an end is kept.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmora
