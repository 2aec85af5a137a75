#include "shell/win/window_setup.hpp"

#include <algorithm>

namespace velmora::shell::win {

WindowLook window_look(const WindowSetup& setup) {
    WindowLook look;
    // Minimize, maximize and the system menu keep the taskbar's window menu and the
    // keyboard's snap working; WS_THICKFRAME gives the resize borders and the shadow.
    look.style = WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN;
    look.style |= setup.decorated ? WS_CAPTION : WS_POPUP;
    look.ex_style = WS_EX_APPWINDOW;  // shown in the taskbar
    if (setup.keep_above) look.ex_style |= WS_EX_TOPMOST;
    look.frameless = !setup.decorated;
    // Only a page animated over the desktop needs it blended: any other transparent page
    // paints its whole surface, so the window takes the pages' colour and keeps its shadow.
    look.see_through = setup.transparent && setup.animated_transparency;
    look.shadow = !look.see_through;
    look.resize_frames = !look.see_through;
    if (look.see_through) {
        look.view_background = Colour{0, 0, 0, 0};
        look.window_background = Colour{0, 0, 0, 255};  // black is clear where DWM blends
    } else if (setup.transparent) {
        look.view_background = page_colour;
        look.window_background = page_colour;
    } else {
        look.view_background = Colour{255, 255, 255, 255};
        look.window_background = page_colour;
    }
    return look;
}

FrameSize frame_of(const WindowLook& look, UINT dpi) {
    if (look.frameless && !look.resize_frames) return {};
    RECT rect{0, 0, 0, 0};
    if (!AdjustWindowRectExForDpi(&rect, look.style, FALSE, look.ex_style, dpi)) return {};
    FrameSize frame{-rect.left, -rect.top, rect.right, rect.bottom};
    if (look.frameless) frame.top = 0;  // WM_NCCALCSIZE gives the top frame to the page
    return frame;
}

RECT centred(const RECT& work_area, int width, int height, UINT dpi, const FrameSize& frame) {
    const int area_width = work_area.right - work_area.left;
    const int area_height = work_area.bottom - work_area.top;
    const int w =
        std::min(MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI) + frame.left + frame.right, area_width);
    const int h = std::min(MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI) + frame.top + frame.bottom,
                           area_height);
    RECT rect;
    rect.left = work_area.left + (area_width - w) / 2;
    rect.top = work_area.top + (area_height - h) / 2;
    rect.right = rect.left + w;
    rect.bottom = rect.top + h;
    return rect;
}

Placement maximized_placement(const RECT& monitor, const RECT& work_area, const FrameSize& frame) {
    // A maximized frameless window loses its top frame too (WM_NCCALCSIZE), so every side
    // hangs out by the side frame's thickness.
    const int side = frame.left;
    Placement placement;
    placement.position = {work_area.left - monitor.left - side, work_area.top - monitor.top - side};
    placement.size = {work_area.right - work_area.left + 2 * side, work_area.bottom - work_area.top + 2 * side};
    return placement;
}

}  // namespace velmora::shell::win
