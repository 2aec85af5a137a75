#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Removes every code point with the Unicode White_Space property from both ends of
// UTF-8 text; inner characters are untouched. Invalid UTF-8 at an end is kept.
std::string_view trim_unicode_whitespace(std::string_view text);

// Removes HTTP whitespace (space, tab, CR, LF) from both ends: header values, media-type
// parameters and the proxy variables.
std::string_view trim_http_whitespace(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// ASCII letters lowered; every other byte kept (header names, labels, host names).
std::string ascii_lowercase(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Appends `code_point` as UTF-8; callers pass Unicode scalar values.
void append_utf8(std::string& out, char32_t code_point);

// 16 lowercase hex digits of the text's 64-bit FNV-1a digest: stable across runs, builds and
// processes, for names on disk derived from a longer text (not a security digest).
std::string stable_digest_hex(std::string_view text);

}  // namespace velmora
