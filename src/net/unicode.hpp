// Small UTF-8/UTF-16 helpers shared by the URL parser and the text decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::net {

// Decodes UTF-8 as the Encoding Standard's decoder does: each maximal ill-formed
// subsequence becomes one U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

// Re-encodes `bytes` as well-formed UTF-8, with the same replacement rules.
std::string sanitize_utf8(std::string_view bytes);

// Decodes UTF-16 code units with the Encoding Standard's replacement rules: every
// unpaired surrogate becomes U+FFFD. `odd_byte` adds one U+FFFD at the end for a
// dangling half code unit (unless a dangling lead surrogate already gave one).
std::string utf16_to_utf8(std::u16string_view units, bool odd_byte = false);

}  // namespace velmora::net
