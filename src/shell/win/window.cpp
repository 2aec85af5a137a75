// Top-level windows: creation from a WindowSetup, the frameless frame, the acting
// primitives and the readable properties.
#include <dwmapi.h>

#include <string>
#include <utility>

#include "shell/win/backend_win.hpp"

namespace velmora::shell::win {

const wchar_t window_class_name[] = L"VelmoraLauncherWindow";

namespace {

// mingw-w64 10's dwmapi.h predates Windows 11's corner attribute.
constexpr DWORD corner_preference_attribute = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD corners_round = 2;                 // DWMWCP_ROUND
constexpr DWORD corners_square = 1;                // DWMWCP_DONOTROUND

constexpr UINT_PTR first_frame_timer = 1;
// How long tasks wait for a window's first frame before they run anyway.
constexpr UINT first_frame_patience_ms = 1000;

Error no_window(std::string_view label) { return fail("window `" + std::string(label) + "` not found"); }

Error os_failure(std::string_view what) {
    return fail(std::string(what) + ": " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
}

COLORREF colour_ref(Colour colour) { return RGB(colour.red, colour.green, colour.blue); }

// The frame the window keeps at its DPI, which a maximized window hangs outside the work area.
FrameSize frame_now(const Window& window) { return frame_of(window.look, GetDpiForWindow(window.hwnd)); }

void fit_view(Window& window) {
    if (!window.controller) return;
    RECT client;
    if (GetClientRect(window.hwnd, &client)) window.controller->put_Bounds(client);
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<Window*>(create->lpCreateParams)->hwnd = hwnd;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);

    switch (message) {
        case WM_NCCALCSIZE:
            if (wparam == TRUE && window->look.frameless) {
                // A see-through window is all client: a frame would draw its border.
                if (!window->look.resize_frames) return 0;
                // No title bar and no top frame: the page draws its own. The side and
                // bottom frames stay, invisible, as the resize borders.
                auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
                const LONG top = params->rgrc[0].top;
                const LRESULT result = DefWindowProcW(hwnd, message, wparam, lparam);
                if (result != 0) return result;
                params->rgrc[0].top = top + (IsZoomed(hwnd) ? frame_now(*window).left : 0);
                return 0;
            }
            break;
        case WM_GETMINMAXINFO:
            // Without a caption Windows maximizes over the whole monitor, taskbar included.
            if (window->look.frameless) {
                MONITORINFO monitor{};
                monitor.cbSize = sizeof monitor;
                if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor)) {
                    const Placement place = maximized_placement(monitor.rcMonitor, monitor.rcWork, frame_now(*window));
                    auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                    limits->ptMaxPosition = place.position;
                    limits->ptMaxSize = place.size;
                    return 0;
                }
            }
            break;
        case WM_ERASEBKGND: {
            // The first frame, before the page paints, is the window's own colour.
            RECT client;
            HBRUSH brush = CreateSolidBrush(colour_ref(window->look.window_background));
            if (brush != nullptr && GetClientRect(hwnd, &client)) {
                FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
            }
            if (brush != nullptr) DeleteObject(brush);
            return 1;
        }
        case WM_PAINT: {
            PAINTSTRUCT paint;
            if (BeginPaint(hwnd, &paint) != nullptr) EndPaint(hwnd, &paint);
            if (!window->drawn) {
                window->drawn = true;
                window->backend->release_first_frame_tasks(*window);
            }
            return 0;
        }
        case WM_TIMER:
            if (wparam == first_frame_timer) {
                window->backend->release_first_frame_tasks(*window);
                return 0;
            }
            break;
        case WM_SIZE:
            if (window->controller) {
                window->controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
                fit_view(*window);
            }
            break;
        case WM_MOVE:
            if (window->controller) window->controller->NotifyParentWindowPositionChanged();
            break;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            set_icons(hwnd);
            return 0;
        }
        case WM_SETFOCUS:
            if (window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            break;
        case WM_DESTROY:
            KillTimer(hwnd, first_frame_timer);
            // Messages still come until WM_NCDESTROY (the view's own window going): they
            // must not find the Window that forget() frees.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            drop_icons(hwnd);
            window->backend->forget(hwnd);  // the Window is gone after this
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

nlohmann::json size_json(const RECT& rect) {
    return {{"width", rect.right - rect.left}, {"height", rect.bottom - rect.top}};
}

nlohmann::json position_json(LONG x, LONG y) { return {{"x", x}, {"y", y}}; }

// The window as the user sees it: without the invisible resize borders where DWM knows them.
RECT outer_rect(HWND hwnd) {
    RECT rect{};
    if (FAILED(DwmGetWindowAttribute(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &rect, sizeof rect)))
        GetWindowRect(hwnd, &rect);
    return rect;
}

}  // namespace

Result<void> register_window_class(HINSTANCE instance) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = window_class_name;
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return os_failure("cannot register the window class");
    return {};
}

Result<void> WinBackend::create_window(const WindowSetup& setup, std::string_view bridge_script) {
    Window& window = windows_.emplace_back();
    window.backend = this;
    window.setup = setup;
    window.look = window_look(setup);
    const WindowLook& look = window.look;

    // Made hidden at no size, then placed at the DPI of the monitor it landed on.
    HWND hwnd = CreateWindowExW(look.ex_style, window_class_name, wide(setup.title).c_str(), look.style, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), &window);
    if (hwnd == nullptr) {
        Error error = os_failure("cannot create window `" + setup.label + "`");
        // A window that got as far as WM_DESTROY has been forgotten already.
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if (&*it == &window) {
                windows_.erase(it);
                break;
            }
        }
        return error;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // A window that fails half-way is taken down (forget() drops its entry, unreported).
    const auto abandon = [hwnd](Error error) {
        DestroyWindow(hwnd);
        return error;
    };
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        return abandon(os_failure("cannot find the monitor of window `" + setup.label + "`"));
    const UINT dpi = GetDpiForWindow(hwnd);
    const RECT place = centred(monitor.rcWork, setup.width, setup.height, dpi, frame_of(look, dpi));
    if (!SetWindowPos(hwnd, nullptr, place.left, place.top, place.right - place.left, place.bottom - place.top,
                      SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED))
        return abandon(os_failure("cannot place window `" + setup.label + "`"));

    // Frame effects are the compositor's: on a Windows without them the window is plainer,
    // not broken, so their outcome is not held against the window.
    if (look.see_through) {
        const MARGINS whole{-1, -1, -1, -1};
        static_cast<void>(DwmExtendFrameIntoClientArea(hwnd, &whole));
        // No frame drawn by DWM, hence no shadow around the transparent pixels.
        const DWMNCRENDERINGPOLICY no_frame = DWMNCRP_DISABLED;
        static_cast<void>(DwmSetWindowAttribute(hwnd, DWMWA_NCRENDERING_POLICY, &no_frame, sizeof no_frame));
        static_cast<void>(
            DwmSetWindowAttribute(hwnd, corner_preference_attribute, &corners_square, sizeof corners_square));
    } else if (look.shadow && look.frameless) {
        const MARGINS shadow{0, 0, 1, 0};
        static_cast<void>(DwmExtendFrameIntoClientArea(hwnd, &shadow));
        static_cast<void>(
            DwmSetWindowAttribute(hwnd, corner_preference_attribute, &corners_round, sizeof corners_round));
    }
    set_icons(hwnd);

    if (auto made = make_view(window, bridge_script); !made) return abandon(made.error());
    const std::wstring address = wide(app_url(setup.page));
    if (const HRESULT hr = window.view->Navigate(address.c_str()); FAILED(hr))
        return abandon(hresult_error("cannot load the page of window `" + setup.label + "`", hr));
    window.made = true;
    if (setup.visible) {
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd);
    }
    return {};
}

// Run from the loop, after the window's first WM_PAINT.
void WinBackend::after_first_frame(std::string_view label, std::function<void()> task) {
    Window* window = find(label);
    if (window == nullptr || window->drawn) {
        post(std::move(task), {});
        return;
    }
    window->first_frame_tasks.push_back(std::move(task));
    SetTimer(window->hwnd, first_frame_timer, first_frame_patience_ms, nullptr);
}

void WinBackend::release_first_frame_tasks(Window& window) {
    if (window.hwnd != nullptr) KillTimer(window.hwnd, first_frame_timer);
    std::vector<std::function<void()>> tasks = std::exchange(window.first_frame_tasks, {});
    if (host_ == nullptr) return;  // the backend is going: nothing runs any more
    for (auto& task : tasks) post(std::move(task), {});
}

Result<void> WinBackend::show(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    ShowWindow(window->hwnd, IsIconic(window->hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window->hwnd);
    return {};
}

Result<void> WinBackend::hide(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    ShowWindow(window->hwnd, SW_HIDE);
    return {};
}

Result<void> WinBackend::close(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    if (!DestroyWindow(window->hwnd)) return os_failure("cannot close window `" + std::string(label) + "`");
    return {};
}

Result<void> WinBackend::minimize(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    ShowWindow(window->hwnd, SW_MINIMIZE);
    return {};
}

Result<void> WinBackend::set_maximized(std::string_view label, bool maximized) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    ShowWindow(window->hwnd, maximized ? SW_MAXIMIZE : SW_RESTORE);
    return {};
}

Result<void> WinBackend::focus(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    if (IsIconic(window->hwnd)) ShowWindow(window->hwnd, SW_RESTORE);
    SetForegroundWindow(window->hwnd);
    if (window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return {};
}

Result<void> WinBackend::drag(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    // Only a press still held may start a move: Windows would otherwise keep the window
    // on the pointer until the next click. The primary button may be the right one.
    const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if ((GetAsyncKeyState(primary) & 0x8000) == 0) return fail("no pointer press to move the window from");
    POINT pointer;
    if (!GetCursorPos(&pointer)) return os_failure("cannot read the pointer's position");
    // The view holds the pointer; the title-bar press hands it to the window's move loop,
    // which starts once this call has been answered.
    ReleaseCapture();
    if (!PostMessageW(window->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(pointer.x, pointer.y)))
        return os_failure("cannot start moving the window");
    return {};
}

Result<nlohmann::json> WinBackend::read(std::string_view label, WindowProperty property) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    HWND hwnd = window->hwnd;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));

    switch (property) {
        case WindowProperty::title: {
            std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
            title.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
            return nlohmann::json(narrow(title));
        }
        case WindowProperty::theme:
            // The look the launcher's own surfaces take (its dialogs' dark frames).
            return nlohmann::json("dark");
        case WindowProperty::scale_factor:
            return nlohmann::json(static_cast<double>(GetDpiForWindow(hwnd)) / USER_DEFAULT_SCREEN_DPI);
        case WindowProperty::inner_size: {
            RECT client{};
            if (!GetClientRect(hwnd, &client)) return os_failure("cannot read the window's size");
            return size_json(client);
        }
        case WindowProperty::outer_size:
            return size_json(outer_rect(hwnd));
        case WindowProperty::inner_position: {
            POINT origin{0, 0};
            if (!ClientToScreen(hwnd, &origin)) return fail("cannot read the window's position");
            return position_json(origin.x, origin.y);
        }
        case WindowProperty::outer_position: {
            const RECT rect = outer_rect(hwnd);
            return position_json(rect.left, rect.top);
        }
        case WindowProperty::is_always_on_top:
            return nlohmann::json((ex_style & WS_EX_TOPMOST) != 0);
        case WindowProperty::is_closable:
            return nlohmann::json((style & WS_SYSMENU) != 0);
        case WindowProperty::is_decorated:
            return nlohmann::json((style & WS_CAPTION) == WS_CAPTION);
        case WindowProperty::is_enabled:
            return nlohmann::json(IsWindowEnabled(hwnd) != FALSE);
        case WindowProperty::is_focused:
            return nlohmann::json(GetForegroundWindow() == hwnd);
        case WindowProperty::is_fullscreen:
            return nlohmann::json(false);  // the launcher has no full-screen mode
        case WindowProperty::is_maximizable:
            return nlohmann::json((style & WS_MAXIMIZEBOX) != 0);
        case WindowProperty::is_maximized:
            return nlohmann::json(IsZoomed(hwnd) != FALSE);
        case WindowProperty::is_minimizable:
            return nlohmann::json((style & WS_MINIMIZEBOX) != 0);
        case WindowProperty::is_minimized:
            return nlohmann::json(IsIconic(hwnd) != FALSE);
        case WindowProperty::is_resizable:
            return nlohmann::json((style & WS_THICKFRAME) != 0);
        case WindowProperty::is_visible:
            return nlohmann::json(IsWindowVisible(hwnd) != FALSE);
    }
    return fail("window property cannot be read");
}

}  // namespace velmora::shell::win
