// What pages may do: their content-security policy, which addresses count as the
// application origin, and which window operations the bridge allows.
#pragma once

#include <array>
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
// The window properties pages may read, each under its one page name.
enum class WindowProperty {
    title,
    theme,
    scale_factor,
    inner_position,
    outer_position,
    inner_size,
    outer_size,
    is_always_on_top,
    is_closable,
    is_decorated,
    is_enabled,
    is_focused,
    is_fullscreen,
    is_maximizable,
    is_maximized,
    is_minimizable,
    is_minimized,
    is_resizable,
    is_visible,
};

struct WindowPropertyName {
    std::string_view name;
    WindowProperty property;
};

inline constexpr std::array<WindowPropertyName, 19> window_properties = {{
    {"title", WindowProperty::title},
    {"theme", WindowProperty::theme},
    {"scaleFactor", WindowProperty::scale_factor},
    {"innerPosition", WindowProperty::inner_position},
    {"outerPosition", WindowProperty::outer_position},
    {"innerSize", WindowProperty::inner_size},
    {"outerSize", WindowProperty::outer_size},
    {"isAlwaysOnTop", WindowProperty::is_always_on_top},
    {"isClosable", WindowProperty::is_closable},
    {"isDecorated", WindowProperty::is_decorated},
    {"isEnabled", WindowProperty::is_enabled},
    {"isFocused", WindowProperty::is_focused},
    {"isFullscreen", WindowProperty::is_fullscreen},
    {"isMaximizable", WindowProperty::is_maximizable},
    {"isMaximized", WindowProperty::is_maximized},
    {"isMinimizable", WindowProperty::is_minimizable},
    {"isMinimized", WindowProperty::is_minimized},
    {"isResizable", WindowProperty::is_resizable},
    {"isVisible", WindowProperty::is_visible},
}};

Result<WindowProperty> allowed_window_property(std::string_view property);

}  // namespace velmora::shell
