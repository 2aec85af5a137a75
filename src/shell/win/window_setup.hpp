// How a WindowSetup becomes a Win32 window: styles, frame, background and placement.
// Pure values, kept apart from the calls that apply them so they are tested without a
// runtime or a display.
#pragma once

#include <windows.h>

#include <cstdint>

#include "shell/shell.hpp"

namespace velmora::shell::win {

struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// The pages' own background, which a window shows before its page has painted.
inline constexpr Colour page_colour{0x12, 0x12, 0x12, 255};

struct WindowLook {
    DWORD style = 0;
    DWORD ex_style = 0;
    // No system title bar: the client area takes the whole window, the resize borders
    // stay (WM_NCCALCSIZE keeps only the invisible side and bottom frame).
    bool frameless = false;
    // Desktop shows through where the page is transparent (DWM blends the client area).
    bool see_through = false;
    // The frame's shadow and Windows 11's rounded corners.
    bool shadow = false;
    // The invisible side and bottom frames stay as resize borders; a see-through window
    // has none, which would show as a 1-pixel border around its transparent pixels.
    bool resize_frames = true;
    Colour view_background;    // the webview's background under the page
    Colour window_background;  // the window class brush, the first frame's colour
};

WindowLook window_look(const WindowSetup& setup);

// What the frame adds around the client area on each side, in physical pixels.
struct FrameSize {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The frame a window of `look` keeps at `dpi`: a frameless window has no top frame (the
// page draws its title bar), a see-through one no frame at all.
FrameSize frame_of(const WindowLook& look, UINT dpi);

// The window's outer rectangle whose client area is `width` x `height` logical pixels at
// `dpi`, centred in the monitor's work area (and kept inside it when larger).
RECT centred(const RECT& work_area, int width, int height, UINT dpi, const FrameSize& frame);

// Where a maximized frameless window goes: its client area on the monitor's work area
// (never over the taskbar), its frames outside. The position is relative to the monitor,
// as WM_GETMINMAXINFO takes it.
struct Placement {
    POINT position;
    POINT size;
};
Placement maximized_placement(const RECT& monitor, const RECT& work_area, const FrameSize& frame);

}  // namespace velmora::shell::win
