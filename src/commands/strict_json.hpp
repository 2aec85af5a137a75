#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.hpp"

namespace velmora::commands {

// Deepest nesting of arrays and objects that parse_strict_json accepts.
inline constexpr std::size_t max_json_depth = 128;

// Parses `bytes` as exactly one JSON value per RFC 8259: UTF-8 without a byte-order mark,
// no comments, no trailing commas, only space, tab, line feed and carriage return around
// the value, escapes that pair their surrogates, and at most max_json_depth levels of
// nesting. Deep input is refused without recursion. The error text says what was wrong.
Result<nlohmann::json> parse_strict_json(std::string_view bytes);

}  // namespace velmora::commands
