// The page's alerts in the launcher's own dialog: its name as the title, one "OK" button
// and a dark frame, instead of the engine's dialog titled with the page's address.
// windows.h (through the backend's header) comes before the other Win32 headers.
#include "shell/win/backend_win.hpp"

#include <commctrl.h>
#include <dwmapi.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/settings.hpp"

namespace velmora::shell::win {
namespace {

// mingw-w64 10's dwmapi.h predates the documented name of this attribute.
constexpr DWORD dark_mode_attribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

HRESULT CALLBACK on_dialog_event(HWND hwnd, UINT notification, WPARAM, LPARAM, LONG_PTR) {
    if (notification == TDN_CREATED) use_dark_frame(hwnd);
    return S_OK;
}

// TaskDialogIndirect lives only in version 6 of the common controls, which the program's
// manifest asks for; found at run time so a program without it still starts.
TaskDialogFunction task_dialog() {
    HMODULE controls = GetModuleHandleW(L"comctl32.dll");
    if (controls == nullptr) controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (controls == nullptr) return nullptr;
    return reinterpret_cast<TaskDialogFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(controls, "TaskDialogIndirect")));
}

void show_alert(HWND parent, const std::wstring& message) {
    if (print_boxes()) {
        std::fprintf(stderr, "alert box: %s\n", narrow(message).c_str());
        std::fflush(stderr);
        return;
    }
    const std::wstring title = wide(settings::product_name);
    if (TaskDialogFunction dialog = task_dialog()) {
        // A button of our own: the common OK button takes the system language's wording.
        const TASKDIALOG_BUTTON ok{IDOK, L"OK"};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = parent;
        config.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW | TDF_SIZE_TO_CONTENT;
        config.pszWindowTitle = title.c_str();
        config.pszContent = message.c_str();
        config.cButtons = 1;
        config.pButtons = &ok;
        config.nDefaultButton = IDOK;
        config.pfCallback = on_dialog_event;
        if (SUCCEEDED(dialog(&config, nullptr, nullptr, nullptr))) return;
    }
    MessageBoxW(parent, message.c_str(), title.c_str(), MB_OK);
}

HRESULT on_script_dialog(Window& window, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
    if (const HRESULT hr = args->get_Kind(&kind); FAILED(hr)) return hr;
    // The pages use alerts only; other kinds are answered as dismissed.
    if (kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT) return S_OK;
    LPWSTR raw = nullptr;
    if (const HRESULT hr = args->get_Message(&raw); FAILED(hr)) return hr;
    std::wstring message(raw == nullptr ? L"" : raw);
    CoTaskMemFree(raw);
    ComPtr<ICoreWebView2Deferral> deferral;
    if (const HRESULT hr = args->GetDeferral(deferral.GetAddressOf()); FAILED(hr)) return hr;
    // Shown from the loop, not from inside the engine's event: the page waits for the
    // deferral, which completes once the dialog is closed.
    window.backend->post(
        [hwnd = window.hwnd, message = std::move(message), deferral] {
            show_alert(IsWindow(hwnd) ? hwnd : nullptr, message);
            deferral->Complete();
        },
        {});
    return S_OK;
}

}  // namespace

void use_dark_frame(HWND hwnd) {
    const BOOL dark = TRUE;
    // Older Windows versions lack the attribute and keep their light frame.
    static_cast<void>(DwmSetWindowAttribute(hwnd, dark_mode_attribute, &dark, sizeof dark));
}

Result<void> take_script_dialogs(Window& window) {
    // Sessions driven by WebDriver keep the engine's dialog, which the driver answers.
    if (window.backend->automation()) return {};
    ComPtr<ICoreWebView2Settings> settings;
    const std::string what = "cannot take the dialogs of window `" + window.setup.label + "`";
    if (const HRESULT hr = window.view->get_Settings(settings.GetAddressOf()); FAILED(hr))
        return hresult_error(what, hr);
    if (const HRESULT hr = settings->put_AreDefaultScriptDialogsEnabled(FALSE); FAILED(hr))
        return hresult_error(what, hr);
    Window* held = &window;
    EventRegistrationToken token{};
    const HRESULT hr = window.view->add_ScriptDialogOpening(
        handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler,
            [held](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
                return on_script_dialog(*held, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) return hresult_error(what, hr);
    return {};
}

}  // namespace velmora::shell::win
