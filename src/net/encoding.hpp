// Text encodings as the WHATWG Encoding Standard names and decodes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// The encoding's canonical name ("UTF-8", "windows-1252", ...) for a label such as
// " Latin1 "; nullopt when the label names no encoding.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is a valid media type
// that has one.
std::optional<std::string> charset_parameter(std::string_view content_type);

// Decodes `bytes` in the named encoding (a canonical name) to UTF-8; malformed input
// becomes U+FFFD. No byte-order mark handling. An unknown name decodes as UTF-8.
std::string decode_as(std::string_view encoding, std::string_view bytes);

// Decodes a body to UTF-8 text: byte-order mark first (and removed), else the charset
// parameter of `content_type` looked up as a WHATWG encoding label, else UTF-8.
// Malformed sequences become U+FFFD; never fails.
std::string decode_text(std::string_view body, std::string_view content_type);

}  // namespace velmora::net
