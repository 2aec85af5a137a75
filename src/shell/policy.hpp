// What pages may do: their content-security policy, which addresses count as the
// application origin, and which window operations the bridge allows.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

inline constexpr std::string_view app_scheme = "velmora";
inline constexpr std::string_view app_origin = "velmora://app";

// Address of an embedded page: "index.html" or "/splash.html" -> "velmora://app/...".
std::string app_url(std::string_view page);

// True only for addresses of the application origin (scheme, host and the path's slash).
bool is_app_url(std::string_view url);

// The policy of one HTML document: scripts and styles from the app origin plus the given
// inline hashes, images also from http and https, no other connection, no frames.
std::string content_security_policy(std::string_view script_hashes, std::string_view style_hashes);

enum class WindowOp { list, show, close, minimize, set_focus, start_dragging, toggle_maximize, get };

// The operations of the capability set; anything else (hide, resize, move, set the
// title, create a window...) is refused with an error text.
Result<WindowOp> allowed_window_op(std::string_view op);
// The windows pages may act on: "main" and "splashscreen".
Result<void> allowed_window_label(std::string_view label);
// The window properties pages may read.
Result<void> allowed_window_property(std::string_view property);

}  // namespace velmora::shell
