// The WebView2 backend's window glue that runs without a runtime: the window procedure's
// teardown, the program's icons and the environment's options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "shell/win/backend_win.hpp"

namespace velmora::shell::win {
namespace {

// What the parent's user data held when a child window went, which happens between the
// parent's WM_DESTROY and its WM_NCDESTROY.
LONG_PTR seen_by_child = -1;

LRESULT CALLBACK child_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) seen_by_child = GetWindowLongPtrW(GetParent(hwnd), GWLP_USERDATA);
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A launcher window made by the backend's own class, without a view.
HWND make_window(WinBackend& backend, const WindowSetup& setup) {
    EXPECT_TRUE(register_window_class(GetModuleHandleW(nullptr)));
    Window& window = backend.windows().emplace_back();
    window.backend = &backend;
    window.setup = setup;
    window.look = window_look(setup);
    return CreateWindowExW(window.look.ex_style, window_class_name, L"test", window.look.style, 0, 0, 200, 200, nullptr,
                           nullptr, GetModuleHandleW(nullptr), &window);
}

TEST(WinWindow, AWindowGoingLeavesNoPointerToItsFreedState) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = child_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VelmoraTestChild";
    ASSERT_NE(RegisterClassExW(&type), 0);
    WinBackend backend;
    HWND hwnd = make_window(backend, launcher_windows()[0]);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_NE(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
    HWND child = CreateWindowExW(0, L"VelmoraTestChild", L"", WS_CHILD, 0, 0, 10, 10, hwnd, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(backend.windows().empty());
    EXPECT_EQ(seen_by_child, 0);
}

// The width of one of the window's icons, 0 when it has none.
int icon_width(HWND hwnd, WPARAM which) {
    auto* icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, which, 0));
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

TEST(WinWindow, EachIconIsLoadedAtTheSizeItIsShownAt) {
    // The launcher's own icon group, read from its program file.
    std::wstring path = L"Z:" + wide(VELMORA_LAUNCHER_FILE);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    HMODULE program = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << GetLastError();
    WinBackend backend;
    HWND hwnd = make_window(backend, launcher_windows()[0]);
    ASSERT_NE(hwnd, nullptr);
    const UINT dpi = GetDpiForWindow(hwnd);
    // Set twice, as a change of DPI does: each time at its own sizes.
    for (int round = 0; round < 2; ++round) {
        set_icons(hwnd, program);
        EXPECT_EQ(icon_width(hwnd, ICON_BIG), GetSystemMetricsForDpi(SM_CXICON, dpi));
        EXPECT_EQ(icon_width(hwnd, ICON_SMALL), GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    }
    drop_icons(hwnd);
    EXPECT_EQ(icon_width(hwnd, ICON_BIG), 0);
    DestroyWindow(hwnd);
    FreeLibrary(program);
}

TEST(WinEnvironment, OptionsAskForARuntimeThatReadsTheSchemeRegistrations) {
    const ComPtr<ICoreWebView2EnvironmentOptions> options = environment_options();
    LPWSTR raw = nullptr;
    ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(&raw), S_OK);
    const std::string version = take_string(raw);
    // Custom scheme registrations came with ICoreWebView2EnvironmentOptions4, SDK 1.0.1587.40.
    unsigned major = 0, minor = 0, build = 0, patch = 0;
    ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u.%u", &major, &minor, &build, &patch), 4) << version;
    EXPECT_GE(build, 1587U) << version;
    EXPECT_GE(major, 110U) << version;

    auto with_schemes = query<ICoreWebView2EnvironmentOptions4>(options, IID_ICoreWebView2EnvironmentOptions4);
    ASSERT_TRUE(with_schemes);
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    ASSERT_EQ(with_schemes->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
    ASSERT_EQ(count, 1U);
    LPWSTR name = nullptr;
    ASSERT_EQ(registrations[0]->get_SchemeName(&name), S_OK);
    EXPECT_EQ(take_string(name), "velmora");
    registrations[0]->Release();
    CoTaskMemFree(registrations);
}

}  // namespace
}  // namespace velmora::shell::win
