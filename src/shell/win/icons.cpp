// The program's icon, from the icon group of the program file's resources, at the sizes
// the window's DPI asks for.
#include "shell/win/backend_win.hpp"

namespace velmora::shell::win {

void set_icons(HWND hwnd, HINSTANCE program) {
    const UINT dpi = GetDpiForWindow(hwnd);
    const struct {
        WPARAM which;
        int width;
        int height;
    } wanted[] = {
        {ICON_BIG, GetSystemMetricsForDpi(SM_CXICON, dpi), GetSystemMetricsForDpi(SM_CYICON, dpi)},
        {ICON_SMALL, GetSystemMetricsForDpi(SM_CXSMICON, dpi), GetSystemMetricsForDpi(SM_CYSMICON, dpi)},
    };
    for (const auto& icon : wanted) {
        // Not shared: the system's cache answers a shared load with the first size it
        // loaded, whatever size is asked. A program without the resource (the test
        // programs) keeps the default icon.
        auto* image = static_cast<HICON>(LoadImageW(program, MAKEINTRESOURCEW(program_icon_id), IMAGE_ICON, icon.width,
                                                    icon.height, LR_DEFAULTCOLOR));
        if (image == nullptr) continue;
        auto* previous =
            reinterpret_cast<HICON>(SendMessageW(hwnd, WM_SETICON, icon.which, reinterpret_cast<LPARAM>(image)));
        if (previous != nullptr) DestroyIcon(previous);  // ours, from the last DPI
    }
}

void drop_icons(HWND hwnd) {
    for (const WPARAM which : {ICON_BIG, ICON_SMALL}) {
        auto* icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_SETICON, which, 0));
        if (icon != nullptr) DestroyIcon(icon);
    }
}

}  // namespace velmora::shell::win
