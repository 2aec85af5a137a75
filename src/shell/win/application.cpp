// The Win32 application: COM on the UI thread, the WebView2 loader and environment, the
// UI thread's task queue and its message loop.
// windows.h (through the backend's header) comes before the other Win32 headers.
#include "shell/win/backend_win.hpp"

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.hpp"

namespace velmora::shell {

std::unique_ptr<Backend> make_backend() { return std::make_unique<win::WinBackend>(); }

namespace win {
namespace {

constexpr wchar_t task_class_name[] = L"VelmoraLauncherTasks";
constexpr UINT wake_message = WM_APP + 1;
constexpr UINT_PTR task_timer = 1;

LRESULT CALLBACK task_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* backend = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_TIMER:
            if (wparam == task_timer && backend != nullptr) {
                KillTimer(hwnd, task_timer);
                backend->run_due_tasks();
                return 0;
            }
            break;
        case wake_message:
            if (backend != nullptr) backend->run_due_tasks();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The folder of the running program, with its trailing backslash.
std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::string os_text(DWORD code) { return hresult_text(HRESULT_FROM_WIN32(code)); }

// Where a player finds the runtime (Microsoft's page, in French).
constexpr wchar_t runtime_download_page[] = L"https://developer.microsoft.com/fr-fr/microsoft-edge/webview2/#download";

// The engine's profile, in the user's local application data: the program's own folder
// may not be writable (Program Files).
Result<std::wstring> user_data_folder() {
    PWSTR local = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local);
    if (FAILED(hr)) {
        CoTaskMemFree(local);
        return hresult_error("cannot find the local application data folder", hr);
    }
    std::wstring folder(local);
    CoTaskMemFree(local);
    return folder + L"\\" + wide(settings::application_id) + L"\\WebView2";
}

}  // namespace

bool print_boxes() {
    const char* box = std::getenv("VELMORA_FAILURE_BOX");
    return settings::test_build && box != nullptr && std::string_view(box) == "print";
}

WinBackend::~WinBackend() {
    host_ = nullptr;  // the host may already be gone; it needs no word of this
    // Windows left over after a failed start are taken down without a flash.
    while (!windows_.empty()) {
        Window& window = windows_.front();
        if (window.hwnd != nullptr && IsWindow(window.hwnd)) {
            DestroyWindow(window.hwnd);  // forget() erases the entry
        } else {
            if (window.controller) window.controller->Close();
            windows_.pop_front();
        }
    }
    environment_.Reset();
    if (task_window_ != nullptr) DestroyWindow(task_window_);
    // The loader stays mapped: engine threads may still be winding down in it.
}

Result<void> WinBackend::start(Host& host) {
    host_ = &host;
    // The manifest asks for it already (then this is refused as already set); this covers
    // a program built without one. A Windows without per-monitor v2 takes per-monitor,
    // and one without either stays scaled by the system: blurrier, never broken.
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
        GetLastError() == ERROR_INVALID_PARAMETER) {
        static_cast<void>(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
    }
    // WebView2 runs its callbacks on the thread that made it, which must be an STA.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return hresult_error("cannot initialise COM", com);
    automation_ = settings::test_build && std::getenv("VELMORA_AUTOMATION") != nullptr &&
                  std::string_view(std::getenv("VELMORA_AUTOMATION")) == "1";

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW tasks{};
    tasks.cbSize = sizeof tasks;
    tasks.lpfnWndProc = task_procedure;
    tasks.hInstance = instance;
    tasks.lpszClassName = task_class_name;
    if (RegisterClassExW(&tasks) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("cannot register the task window: " + os_text(GetLastError()));
    task_window_ = CreateWindowExW(0, task_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (task_window_ == nullptr) return fail("cannot create the task window: " + os_text(GetLastError()));
    if (auto registered = register_window_class(instance); !registered) return registered;

    // The loader is taken from the program's folder only, never from the search path.
    const std::wstring loader_path = program_folder() + L"WebView2Loader.dll";
    loader_ = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader_ == nullptr) return fail("cannot load WebView2Loader.dll: " + os_text(GetLastError()));
    auto* create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void (*)()>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) return fail("WebView2Loader.dll is not the WebView2 loader: " + os_text(GetLastError()));

    auto folder = user_data_folder();
    if (!folder) return folder.error();
    const ComPtr<ICoreWebView2EnvironmentOptions> options = environment_options();
    // A launcher that has just ended (the relaunch after a self-update) may still hold the
    // profile folder for a moment: the runtime then refuses with one of these two codes
    // (0x8007139F, 0x800700AA).
    const HRESULT profile_in_use[] = {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), HRESULT_FROM_WIN32(ERROR_BUSY)};
    constexpr int attempts = 20;
    constexpr DWORD pause_ms = 250;
    for (int attempt = 1;; ++attempt) {
        const HRESULT made = create_environment(create, folder->c_str(), options.Get());
        if (SUCCEEDED(made)) return {};
        const bool busy = std::ranges::find(profile_in_use, made) != std::end(profile_in_use);
        if (!busy || attempt == attempts) {
            if (made == E_ABORT) return fail("the launcher was closed while the web engine started");
            return environment_error(made);
        }
        Sleep(pause_ms);
    }
}

HRESULT WinBackend::create_environment(CreateEnvironment create, PCWSTR folder,
                                       ICoreWebView2EnvironmentOptions* options) {
    struct Outcome {
        bool done = false;
        HRESULT result = E_FAIL;
        ComPtr<ICoreWebView2Environment> environment;
    };
    auto outcome = std::make_shared<Outcome>();
    auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [outcome](HRESULT result, ICoreWebView2Environment* environment) {
            outcome->result = result;
            outcome->environment = environment;
            outcome->done = true;
            return S_OK;
        });
    const HRESULT called = create(nullptr, folder, options, completed.Get());
    if (FAILED(called)) return called;
    if (!wait_for(outcome->done)) return E_ABORT;
    if (FAILED(outcome->result)) return outcome->result;
    if (!outcome->environment) return E_POINTER;
    environment_ = outcome->environment;
    return S_OK;
}

Error WinBackend::environment_error(HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        missing_runtime_ = true;
        return hresult_error("no Microsoft Edge WebView2 runtime is installed", hr);
    }
    return hresult_error("cannot start the WebView2 runtime", hr);
}

void WinBackend::report_failure(const Error& error) {
    const std::wstring detail = L"\n\nDétail technique : " + wide(error.text);
    const std::wstring text =
        missing_runtime_
            ? L"Velmora Launcher ne peut pas démarrer : le runtime Microsoft Edge WebView2, qui affiche ses "
              L"pages, n'est pas installé sur cet ordinateur.\n\nOuvrir la page de téléchargement du runtime ?" +
                  detail
        : engine_failure_ ? L"Le moteur web de Velmora Launcher s'est arrêté et ses fenêtres ont dû être fermées. "
                            L"Relancez Velmora Launcher." +
                                detail
                          : L"Velmora Launcher n'a pas pu démarrer." + detail;
    const UINT buttons = missing_runtime_ ? MB_YESNO : MB_OK;
    if (print_boxes()) {
        std::string line = narrow(text);
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::fprintf(stderr, "failure box (%s): %s\n", missing_runtime_ ? "yes opens the download page" : "ok",
                     line.c_str());
        std::fflush(stderr);
        return;
    }
    const std::wstring title = wide(settings::product_name);
    const int chosen = MessageBoxW(nullptr, text.c_str(), title.c_str(), buttons | MB_ICONERROR | MB_SETFOREGROUND);
    if (missing_runtime_ && chosen == IDYES &&
        reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", runtime_download_page, nullptr, nullptr, SW_SHOWNORMAL)) <= 32) {
        std::fprintf(stderr, "cannot open the runtime's download page: %s\n", os_text(GetLastError()).c_str());
    }
}

Backend::EngineWait WinBackend::release_engine() {
    // Each browser process is opened while its views still hold it: by the time it is
    // waited for, its id could name another process.
    std::vector<UINT32> ids;
    std::vector<std::shared_ptr<void>> browsers;
    for (Window& window : windows_) {
        if (!window.controller) continue;
        UINT32 id = 0;
        if (window.view && SUCCEEDED(window.view->get_BrowserProcessId(&id)) && id != 0 &&
            std::ranges::find(ids, id) == ids.end()) {
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id); process != nullptr) {
                ids.push_back(id);
                browsers.emplace_back(process, CloseHandle);
            }
        }
        window.controller->Close();
        window.controller.Reset();
        window.view.Reset();
    }
    // The windows, empty now, go out of sight in a task of their own: hiding may wait on the
    // window manager, and the engine's processes need not.
    post(
        [this] {
            for (const Window& window : windows_) {
                if (window.hwnd != nullptr) ShowWindow(window.hwnd, SW_HIDE);
            }
        },
        {});
    return [browsers = std::move(browsers)](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (const auto& process : browsers) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0))) ==
                WAIT_TIMEOUT)
                return;
        }
    };
}

Result<void> WinBackend::engine_failure() const {
    if (engine_failure_) return *engine_failure_;
    return {};
}

void WinBackend::engine_gone(Error error) {
    if (engine_failure_) return;  // every view reports the same browser process
    engine_failure_ = std::move(error);
    // From the loop: the views' handlers are still running.
    post(
        [this] {
            host_ = nullptr;  // the router is told nothing more; the loop ends here
            while (!windows_.empty()) {
                HWND hwnd = windows_.front().hwnd;
                if (hwnd == nullptr || !IsWindow(hwnd) || !DestroyWindow(hwnd)) windows_.pop_front();
            }
            quit();
        },
        {});
}

void WinBackend::post(std::function<void()> task, std::chrono::milliseconds delay) {
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    bool wake = false;
    {
        std::lock_guard lock(tasks_mutex_);
        Timed timed{due, posted_++, std::move(task)};
        // After every task due no later: equal delays keep the order they were posted in.
        const auto at = std::upper_bound(tasks_.begin(), tasks_.end(), timed.due,
                                         [](auto when, const Timed& queued) { return when < queued.due; });
        tasks_.insert(at, std::move(timed));
        wake = !wake_posted_;
        wake_posted_ = true;
    }
    // PostMessageW may be called from any thread; the task window sorts out the rest.
    if (wake && task_window_ != nullptr && !PostMessageW(task_window_, wake_message, 0, 0)) {
        std::lock_guard lock(tasks_mutex_);
        wake_posted_ = false;  // a full message queue: the next post tries again
    }
}

void WinBackend::run_due_tasks() {
    {
        std::lock_guard lock(tasks_mutex_);
        wake_posted_ = false;
    }
    if (waiting_ > 0) return;  // wait_for() wakes the queue again when it is done
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(tasks_mutex_);
            if (tasks_.empty() || tasks_.front().due > std::chrono::steady_clock::now()) break;
            task = std::move(tasks_.front().task);
            tasks_.pop_front();
        }
        task();
        if (waiting_ > 0) return;
    }
    schedule_wake();
}

void WinBackend::schedule_wake() {
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(tasks_mutex_);
        if (tasks_.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (tasks_.front().due > now) {
            wait = std::chrono::ceil<std::chrono::milliseconds>(tasks_.front().due - now);
        }
    }
    if (wait.count() > 0) {
        SetTimer(task_window_, task_timer, static_cast<UINT>(wait.count()), nullptr);
    } else {
        PostMessageW(task_window_, wake_message, 0, 0);
    }
}

bool WinBackend::wait_for(const bool& done) {
    ++waiting_;
    MSG message;
    while (!done && !quitting_) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            quitting_ = true;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    --waiting_;
    if (quitting_) {
        PostQuitMessage(0);  // the outer loop ends too
        return false;
    }
    if (waiting_ == 0) schedule_wake();
    return true;
}

void WinBackend::run() {
    if (windows_.empty() || quitting_) return;
    MSG message;
    while (true) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void WinBackend::quit() {
    quitting_ = true;
    PostQuitMessage(0);
}

Window* WinBackend::find(std::string_view label) {
    for (Window& window : windows_) {
        if (window.setup.label == label && window.made) return &window;
    }
    return nullptr;
}

Window* WinBackend::find(HWND hwnd) {
    for (Window& window : windows_) {
        if (window.hwnd == hwnd) return &window;
    }
    return nullptr;
}

void WinBackend::forget(HWND hwnd) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->hwnd != hwnd) continue;
        if (it->controller) it->controller->Close();
        release_first_frame_tasks(*it);
        const std::string label = it->setup.label;
        const bool made = it->made;
        windows_.erase(it);
        if (host_ != nullptr && made) host_->window_closed(label);
        return;
    }
}

}  // namespace win
}  // namespace velmora::shell
