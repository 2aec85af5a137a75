#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::commands {

// Deepest nesting of arrays and objects that strict JSON here accepts.
inline constexpr std::size_t max_json_depth = 128;

// Checks that `bytes` is exactly one JSON value per RFC 8259: UTF-8 without a byte-order
// mark, no comments, no trailing commas, only space, tab, line feed and carriage return
// around the value, escapes that pair their surrogates, and at most max_json_depth levels
// of nesting. Returns the value of member `name` of the top-level object when that value
// is a string (the last one when the name repeats), nullopt in every other case. One
// streaming pass that builds no tree: memory grows with the nesting, not with the size.
// The error text says what was wrong.
Result<std::optional<std::string>> strict_json_top_level_string(std::string_view bytes, std::string_view name);

}  // namespace velmora::commands
