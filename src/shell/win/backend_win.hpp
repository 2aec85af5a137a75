// WebView2 backend of the shell: the pieces its files share.
#pragma once

#include "shell/win/com.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/win/window_setup.hpp"

namespace velmora::shell::win {

class WinBackend;

// The loader's entry point.
using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

struct Window {
    WinBackend* backend = nullptr;
    WindowSetup setup;
    WindowLook look;
    HWND hwnd = nullptr;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Tasks waiting for the window's first frame, and whether it has been drawn.
    bool drawn = false;
    // Fully made and known to the host: a window that failed half-way is not reported.
    bool made = false;
    std::vector<std::function<void()>> first_frame_tasks;
};

class WinBackend final : public Backend {
public:
    WinBackend() = default;
    ~WinBackend() override;

    Result<void> start(Host& host) override;
    std::string_view transport() const override;
    Result<void> create_window(const WindowSetup& setup, std::string_view bridge_script) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> minimize(std::string_view label) override;
    Result<void> set_maximized(std::string_view label, bool maximized) override;
    Result<void> focus(std::string_view label) override;
    Result<void> drag(std::string_view label) override;
    Result<nlohmann::json> read(std::string_view label, WindowProperty property) override;
    void after_first_frame(std::string_view label, std::function<void()> task) override;
    std::string page_url(std::string_view label) override;
    void evaluate(std::string_view label, const std::string& script) override;
    void post(std::function<void()> task, std::chrono::milliseconds delay) override;
    void run() override;
    void quit() override;
    EngineWait release_engine() override;
    Result<void> engine_failure() const override;
    void report_failure(const Error& error) override;
    // The engine's browser process has gone, and every view with it: the windows are
    // taken down and the loop ends with `error`.
    void engine_gone(Error error);

    Host* host() { return host_; }
    ICoreWebView2Environment* environment() { return environment_.Get(); }
    bool automation() const { return automation_; }
    std::list<Window>& windows() { return windows_; }
    Window* find(std::string_view label);
    Window* find(HWND hwnd);
    // Drops the entry of a destroyed window and tells the host.
    void forget(HWND hwnd);
    // Hands the window's waiting first-frame tasks to the loop (drops them once the host is gone).
    void release_first_frame_tasks(Window& window);
    // Pumps messages until `done` is true (an asynchronous WebView2 creation has
    // completed); posted tasks wait meanwhile. False when the loop was told to quit.
    bool wait_for(const bool& done);
    // Runs the tasks that are due; called by the task window.
    void run_due_tasks();

private:
    struct Timed {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;
        std::function<void()> task;
    };
    void schedule_wake();
    Error environment_error(HRESULT hr);
    // One creation of the environment, waited for; S_OK once environment_ is set.
    HRESULT create_environment(CreateEnvironment create, PCWSTR folder, ICoreWebView2EnvironmentOptions* options);

    Host* host_ = nullptr;
    HMODULE loader_ = nullptr;
    HWND task_window_ = nullptr;  // message-only window receiving posted tasks
    ComPtr<ICoreWebView2Environment> environment_;
    std::list<Window> windows_;  // creation order; UI thread only
    bool automation_ = false;
    bool quitting_ = false;
    bool missing_runtime_ = false;  // the start failed for want of a runtime
    std::optional<Error> engine_failure_;
    int waiting_ = 0;  // nested waits for a WebView2 creation
    std::mutex tasks_mutex_;
    std::deque<Timed> tasks_;  // by due time, then by order posted
    std::uint64_t posted_ = 0;
    bool wake_posted_ = false;
};

// window.cpp: the window class of every launcher window and its procedure.
Result<void> register_window_class(HINSTANCE instance);
extern const wchar_t window_class_name[];
// webview.cpp: the window's view with its bridge, navigation rules and dialogs.
Result<void> make_view(Window& window, std::string_view bridge_script);
// scheme.cpp: answers requests of the application scheme in the window's view.
Result<void> serve_app_scheme(Window& window);
// The custom scheme's registration, given to the environment before it is created.
ComPtr<ICoreWebView2EnvironmentOptions> environment_options();
// dialogs.cpp: the page's alerts in the launcher's own dialog.
Result<void> take_script_dialogs(Window& window);
// icons.cpp: the icon of `program`'s resources at the sizes the window's DPI asks, each
// loaded at its own size; the window's previous icons are destroyed.
void set_icons(HWND hwnd, HINSTANCE program = GetModuleHandleW(nullptr));
// Takes the window's icons off it and destroys them.
void drop_icons(HWND hwnd);
// The id of the program's icon group in the resource script of the program file.
inline constexpr int program_icon_id = 1;
// Test builds started with VELMORA_FAILURE_BOX=print write their message boxes and alerts
// to the error stream instead of waiting for a click nobody gives.
bool print_boxes();
// The dark title bar of the launcher's own dialogs and windows (Windows 10 20H1 and later).
void use_dark_frame(HWND hwnd);

}  // namespace velmora::shell::win
