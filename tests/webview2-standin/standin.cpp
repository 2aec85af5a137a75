// A stand-in for the WebView2 runtime, for tests only: a WebView2Loader.dll that answers the
// calls the launcher's backend makes, as Microsoft documents them, without a web engine.
// Completions and events come later, from the creating thread's message loop; strings and
// arrays are the COM allocator's; every object is counted and the ones left alive or
// released too often are reported when the process ends. Its views paint nothing but their
// background colour. It plays the page from a script (VELMORA_STANDIN_SCRIPT, JSON lines)
// and writes every call it receives to a log (VELMORA_STANDIN_LOG, JSON lines).
//   VELMORA_STANDIN_FAIL  "environment=HRESULT[*times]" or "controller=HRESULT[*times]"
//   VELMORA_STANDIN_BROWSER_LINGER  milliseconds the browser process lives on after the last
//                         view of its environment is closed (default 1000)
// The C form of the SDK's interfaces: objects are plain structures behind hand-made
// vtables, so every method the backend never calls can answer E_NOTIMPL from one table.
#define CINTERFACE
#include <objbase.h>
#include <windows.h>

#include "WebView2.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// The runtime version the stand-in claims to be.
constexpr wchar_t version[] = L"120.0.2210.91";

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// ---- the log

// What the exit report reads is never destroyed: the report runs as the DLL is unloaded,
// when static objects may already be gone.
void log(Json line) {
    static const auto* path = new std::wstring(wide(environment_variable("VELMORA_STANDIN_LOG")));
    static auto* mutex = new std::mutex;
    if (path->empty()) return;
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(*mutex);
    HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// ---- counted objects

// Every object starts with its vtable pointer, so its address is its interface pointer.
// Objects are never freed: a call on one already released is seen and reported.
struct Object {
    const void* vtable = nullptr;
    const char* kind = "";
    int id = 0;
    std::vector<const IID*> interfaces;
    LONG references = 1;
    bool over_released = false;
    std::function<void()> on_last_release;  // drops the references it holds
};

std::vector<Object*>& objects() {
    static auto* all = new std::vector<Object*>;
    return *all;
}

template <class T>
T* make(const void* vtable, const char* kind, std::vector<const IID*> interfaces) {
    auto* object = new T();
    object->vtable = vtable;
    object->kind = kind;
    object->id = static_cast<int>(objects().size()) + 1;
    object->interfaces = std::move(interfaces);
    objects().push_back(object);
    return object;
}

template <class Interface>
Interface* as(Object* object) {
    return reinterpret_cast<Interface*>(object);
}

template <class T, class Interface>
T* self(Interface* iface) {
    return reinterpret_cast<T*>(iface);
}

DWORD ui_thread = 0;

// Logs the call; false (and a logged refusal) when it comes from another thread than the
// one that made the objects, which WebView2 refuses with RPC_E_WRONG_THREAD.
bool enter(const Object* object, const char* call, Json detail = Json::object()) {
    detail["object"] = object->kind;
    detail["id"] = object->id;
    detail["call"] = call;
    if (GetCurrentThreadId() != ui_thread) {
        detail["refused"] = "wrong thread";
        log(std::move(detail));
        return false;
    }
    if (object->references <= 0) detail["released"] = true;
    log(std::move(detail));
    return true;
}

#define ENTER(object, call, ...) \
    if (!enter(object, call __VA_OPT__(, ) __VA_ARGS__)) return RPC_E_WRONG_THREAD

HRESULT STDMETHODCALLTYPE query_interface(Object* object, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    for (const IID* iid : object->interfaces) {
        if (IsEqualIID(riid, *iid)) {
            *out = object;
            ++object->references;
            return S_OK;
        }
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE add_reference(Object* object) {
    if (object->references <= 0) log({{"object", object->kind}, {"id", object->id}, {"error", "AddRef after release"}});
    return static_cast<ULONG>(++object->references);
}

ULONG STDMETHODCALLTYPE release(Object* object) {
    if (object->references <= 0) {
        object->over_released = true;
        log({{"object", object->kind}, {"id", object->id}, {"error", "released too often"}});
        return 0;
    }
    const LONG left = --object->references;
    if (left == 0 && object->on_last_release) std::exchange(object->on_last_release, nullptr)();
    return static_cast<ULONG>(left);
}

// The C form's IUnknown, for the caller's own objects (handlers, the options, streams).
void add_ref(void* unknown) {
    if (unknown != nullptr) static_cast<IUnknown*>(unknown)->lpVtbl->AddRef(static_cast<IUnknown*>(unknown));
}
void drop(void* unknown) {
    if (unknown != nullptr) static_cast<IUnknown*>(unknown)->lpVtbl->Release(static_cast<IUnknown*>(unknown));
}
void drop(Object* object) {
    if (object != nullptr) release(object);
}

// Methods the backend never calls: E_NOTIMPL, logged with their place in the table.
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE not_implemented(Object* object) {
    log({{"object", object->kind}, {"id", object->id}, {"call", "not implemented"}, {"slot", Slot}});
    return E_NOTIMPL;
}

constexpr std::size_t most_slots = 128;
using Slot = void (*)();

template <std::size_t... I>
std::array<Slot, most_slots> stubs(std::index_sequence<I...>) {
    return {reinterpret_cast<Slot>(&not_implemented<I>)...};
}

template <class To, class From>
void put(To& slot, From function) {
    slot = reinterpret_cast<To>(reinterpret_cast<Slot>(function));
}

// A vtable of `Vtbl` with IUnknown in place and every other method not implemented.
template <class Vtbl>
Vtbl vtable() {
    static_assert(sizeof(Vtbl) % sizeof(Slot) == 0 && sizeof(Vtbl) / sizeof(Slot) <= most_slots);
    static const std::array<Slot, most_slots> all = stubs(std::make_index_sequence<most_slots>{});
    Vtbl table{};
    std::memcpy(&table, all.data(), sizeof table);
    put(table.QueryInterface, &query_interface);
    put(table.AddRef, &add_reference);
    put(table.Release, &release);
    return table;
}

HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), *out);
    (*out)[text.size()] = L'\0';
    return S_OK;
}

std::wstring take(LPWSTR text) {
    std::wstring out = text == nullptr ? std::wstring() : std::wstring(text);
    CoTaskMemFree(text);
    return out;
}

// ---- the loop: tasks posted to a hidden window of the creating thread

HWND loop_window = nullptr;
std::deque<std::function<void()>> tasks;
constexpr UINT task_message = WM_APP + 7;
constexpr UINT_PTR script_timer = 1;
void advance_script();

LRESULT CALLBACK loop_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == task_message) {
        // One task per message: a task that pumps messages lets the next ones run meanwhile.
        if (!tasks.empty()) {
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        return 0;
    }
    if (message == WM_TIMER && wparam == script_timer) {
        advance_script();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

void later(std::function<void()> task) {
    tasks.push_back(std::move(task));
    PostMessageW(loop_window, task_message, 0, 0);
}

bool make_loop() {
    if (loop_window != nullptr) return true;
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = loop_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VelmoraStandinLoop";
    RegisterClassExW(&type);
    loop_window =
        CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    if (loop_window == nullptr) return false;
    ui_thread = GetCurrentThreadId();
    SetTimer(loop_window, script_timer, 20, nullptr);
    return true;
}

// ---- injected failures

HRESULT injected_failure(const char* what) {
    static std::map<std::string, int> used;
    const std::string asked = environment_variable("VELMORA_STANDIN_FAIL");
    const std::string prefix = std::string(what) + "=";
    if (asked.rfind(prefix, 0) != 0) return S_OK;
    const std::string rest = asked.substr(prefix.size());
    const std::size_t star = rest.find('*');
    const auto code = static_cast<HRESULT>(std::stoul(rest.substr(0, star), nullptr, 16));
    const int times = star == std::string::npos ? 1 << 30 : std::stoi(rest.substr(star + 1));
    if (used[what]++ >= times) return S_OK;
    return code;
}

// ---- event arguments, deferrals, requests and responses

struct Deferral;

struct Args : Object {
    std::wstring uri;
    std::wstring source;
    std::wstring message;
    BOOL cancel = FALSE;
    BOOL handled = FALSE;
    int detail = 0;  // the dialog or failure kind; for a message, 1 when posted as JSON
    int context = 0;
    Object* request = nullptr;
    Object* response = nullptr;
    Deferral* deferral = nullptr;
    std::function<void()> on_done;  // once the handlers and any deferral are through
};

struct Deferral : Object {
    Args* args = nullptr;
    bool completed = false;
};

// The args' outcome is read when the handlers are through, or when a deferral they took
// completes.
void finish(Args* args) {
    if (args->deferral != nullptr && !args->deferral->completed) return;
    if (auto done = std::exchange(args->on_done, nullptr)) done();
}

HRESULT STDMETHODCALLTYPE deferral_complete(ICoreWebView2Deferral* iface) {
    auto* deferral = self<Deferral>(iface);
    ENTER(deferral, "Complete");
    if (deferral->completed) return E_UNEXPECTED;
    deferral->completed = true;
    Args* args = deferral->args;
    later([args] { finish(args); });
    return S_OK;
}

HRESULT get_deferral(Args* args, ICoreWebView2Deferral** out) {
    if (out == nullptr) return E_POINTER;
    static const auto table = [] {
        auto t = vtable<ICoreWebView2DeferralVtbl>();
        t.Complete = deferral_complete;
        return t;
    }();
    if (args->deferral != nullptr) return E_UNEXPECTED;  // one deferral per event here
    auto* deferral = make<Deferral>(&table, "Deferral", {&IID_IUnknown, &IID_ICoreWebView2Deferral});
    deferral->args = args;
    ++args->references;
    deferral->on_last_release = [deferral] { drop(deferral->args); };
    args->deferral = deferral;  // not counted: the deferral holds the args
    *out = as<ICoreWebView2Deferral>(deferral);
    return S_OK;
}

Args* make_args(const void* table, const char* kind, const IID& iid) {
    auto* args = make<Args>(table, kind, {&IID_IUnknown, &iid});
    args->on_last_release = [args] {
        drop(args->request);
        drop(args->response);
    };
    return args;
}

#define ARGS_STRING(Interface, Name, Field)                                       \
    HRESULT STDMETHODCALLTYPE Interface##_##Name(Interface* iface, LPWSTR* out) { \
        auto* args = self<Args>(iface);                                           \
        ENTER(args, #Name);                                                       \
        return hand_out(args->Field, out);                                        \
    }
#define ARGS_BOOL(Interface, Name, Field)                                            \
    HRESULT STDMETHODCALLTYPE Interface##_get_##Name(Interface* iface, BOOL* out) {  \
        auto* args = self<Args>(iface);                                              \
        ENTER(args, "get_" #Name);                                                   \
        if (out == nullptr) return E_POINTER;                                        \
        *out = args->Field;                                                          \
        return S_OK;                                                                 \
    }                                                                                \
    HRESULT STDMETHODCALLTYPE Interface##_put_##Name(Interface* iface, BOOL value) { \
        auto* args = self<Args>(iface);                                              \
        ENTER(args, "put_" #Name, {{"value", value != FALSE}});                      \
        args->Field = value;                                                         \
        return S_OK;                                                                 \
    }

ARGS_STRING(ICoreWebView2WebMessageReceivedEventArgs, get_Source, source)
HRESULT STDMETHODCALLTYPE message_as_string(ICoreWebView2WebMessageReceivedEventArgs* iface, LPWSTR* out) {
    auto* args = self<Args>(iface);
    ENTER(args, "TryGetWebMessageAsString");
    if (out == nullptr) return E_POINTER;
    // A message posted as JSON that is not a string cannot be read as one.
    if (args->detail != 0) {
        *out = nullptr;
        return E_INVALIDARG;
    }
    return hand_out(args->message, out);
}
HRESULT STDMETHODCALLTYPE message_as_json(ICoreWebView2WebMessageReceivedEventArgs* iface, LPWSTR* out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_WebMessageAsJson");
    return hand_out(args->detail != 0 ? args->message : wide(Json(narrow(args->message)).dump()), out);
}

ARGS_STRING(ICoreWebView2NavigationStartingEventArgs, get_Uri, uri)
ARGS_BOOL(ICoreWebView2NavigationStartingEventArgs, Cancel, cancel)
ARGS_STRING(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, uri)
ARGS_BOOL(ICoreWebView2NewWindowRequestedEventArgs, Handled, handled)
ARGS_BOOL(ICoreWebView2DownloadStartingEventArgs, Cancel, cancel)
ARGS_BOOL(ICoreWebView2DownloadStartingEventArgs, Handled, handled)
ARGS_STRING(ICoreWebView2ScriptDialogOpeningEventArgs, get_Uri, uri)
ARGS_STRING(ICoreWebView2ScriptDialogOpeningEventArgs, get_Message, message)

HRESULT STDMETHODCALLTYPE new_window_deferral(ICoreWebView2NewWindowRequestedEventArgs* iface,
                                              ICoreWebView2Deferral** out) {
    ENTER(self<Args>(iface), "GetDeferral");
    return get_deferral(self<Args>(iface), out);
}
HRESULT STDMETHODCALLTYPE download_deferral(ICoreWebView2DownloadStartingEventArgs* iface,
                                            ICoreWebView2Deferral** out) {
    ENTER(self<Args>(iface), "GetDeferral");
    return get_deferral(self<Args>(iface), out);
}
HRESULT STDMETHODCALLTYPE dialog_deferral(ICoreWebView2ScriptDialogOpeningEventArgs* iface,
                                          ICoreWebView2Deferral** out) {
    ENTER(self<Args>(iface), "GetDeferral");
    return get_deferral(self<Args>(iface), out);
}
HRESULT STDMETHODCALLTYPE dialog_kind(ICoreWebView2ScriptDialogOpeningEventArgs* iface,
                                      COREWEBVIEW2_SCRIPT_DIALOG_KIND* out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_Kind");
    if (out == nullptr) return E_POINTER;
    *out = static_cast<COREWEBVIEW2_SCRIPT_DIALOG_KIND>(args->detail);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE dialog_accept(ICoreWebView2ScriptDialogOpeningEventArgs* iface) {
    auto* args = self<Args>(iface);
    ENTER(args, "Accept");
    args->handled = TRUE;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE failed_kind(ICoreWebView2ProcessFailedEventArgs* iface,
                                      COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_ProcessFailedKind");
    if (out == nullptr) return E_POINTER;
    *out = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(args->detail);
    return S_OK;
}

struct Request : Object {
    std::wstring uri;
    std::wstring method = L"GET";
};

struct Response : Object {
    IStream* content = nullptr;
    int status = 0;
    std::wstring reason;
    std::wstring headers;
};

HRESULT STDMETHODCALLTYPE request_uri(ICoreWebView2WebResourceRequest* iface, LPWSTR* out) {
    ENTER(self<Request>(iface), "get_Uri");
    return hand_out(self<Request>(iface)->uri, out);
}
HRESULT STDMETHODCALLTYPE request_method(ICoreWebView2WebResourceRequest* iface, LPWSTR* out) {
    ENTER(self<Request>(iface), "get_Method");
    return hand_out(self<Request>(iface)->method, out);
}
HRESULT STDMETHODCALLTYPE resource_request(ICoreWebView2WebResourceRequestedEventArgs* iface,
                                           ICoreWebView2WebResourceRequest** out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_Request");
    if (out == nullptr) return E_POINTER;
    ++args->request->references;
    *out = as<ICoreWebView2WebResourceRequest>(args->request);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_response(ICoreWebView2WebResourceRequestedEventArgs* iface,
                                            ICoreWebView2WebResourceResponse** out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_Response");
    if (out == nullptr) return E_POINTER;
    if (args->response != nullptr) ++args->response->references;
    *out = as<ICoreWebView2WebResourceResponse>(args->response);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_put_response(ICoreWebView2WebResourceRequestedEventArgs* iface,
                                                ICoreWebView2WebResourceResponse* response) {
    auto* args = self<Args>(iface);
    ENTER(args, "put_Response");
    if (response == nullptr) return E_INVALIDARG;
    auto* given = self<Object>(response);
    ++given->references;
    drop(std::exchange(args->response, given));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_deferral(ICoreWebView2WebResourceRequestedEventArgs* iface,
                                            ICoreWebView2Deferral** out) {
    ENTER(self<Args>(iface), "GetDeferral");
    return get_deferral(self<Args>(iface), out);
}
HRESULT STDMETHODCALLTYPE resource_context(ICoreWebView2WebResourceRequestedEventArgs* iface,
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
    auto* args = self<Args>(iface);
    ENTER(args, "get_ResourceContext");
    if (out == nullptr) return E_POINTER;
    *out = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(args->context);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE response_status(ICoreWebView2WebResourceResponse* iface, int* out) {
    ENTER(self<Response>(iface), "get_StatusCode");
    if (out == nullptr) return E_POINTER;
    *out = self<Response>(iface)->status;
    return S_OK;
}

#define TABLE(Vtbl, ...)               \
    [] {                               \
        static const auto table = [] { \
            auto t = vtable<Vtbl>();   \
            __VA_ARGS__;               \
            return t;                  \
        }();                           \
        return &table;                 \
    }()

const void* message_args_table() {
    return TABLE(ICoreWebView2WebMessageReceivedEventArgsVtbl,
                 t.get_Source = ICoreWebView2WebMessageReceivedEventArgs_get_Source;
                 t.TryGetWebMessageAsString = message_as_string; t.get_WebMessageAsJson = message_as_json);
}
const void* navigation_args_table() {
    return TABLE(ICoreWebView2NavigationStartingEventArgsVtbl,
                 t.get_Uri = ICoreWebView2NavigationStartingEventArgs_get_Uri;
                 t.get_Cancel = ICoreWebView2NavigationStartingEventArgs_get_Cancel;
                 t.put_Cancel = ICoreWebView2NavigationStartingEventArgs_put_Cancel);
}
const void* new_window_args_table() {
    return TABLE(
        ICoreWebView2NewWindowRequestedEventArgsVtbl, t.get_Uri = ICoreWebView2NewWindowRequestedEventArgs_get_Uri;
        t.get_Handled = ICoreWebView2NewWindowRequestedEventArgs_get_Handled;
        t.put_Handled = ICoreWebView2NewWindowRequestedEventArgs_put_Handled; t.GetDeferral = new_window_deferral);
}
const void* download_args_table() {
    return TABLE(ICoreWebView2DownloadStartingEventArgsVtbl,
                 t.get_Cancel = ICoreWebView2DownloadStartingEventArgs_get_Cancel;
                 t.put_Cancel = ICoreWebView2DownloadStartingEventArgs_put_Cancel;
                 t.get_Handled = ICoreWebView2DownloadStartingEventArgs_get_Handled;
                 t.put_Handled = ICoreWebView2DownloadStartingEventArgs_put_Handled; t.GetDeferral = download_deferral);
}
const void* dialog_args_table() {
    return TABLE(ICoreWebView2ScriptDialogOpeningEventArgsVtbl,
                 t.get_Uri = ICoreWebView2ScriptDialogOpeningEventArgs_get_Uri;
                 t.get_Kind = dialog_kind; t.get_Message = ICoreWebView2ScriptDialogOpeningEventArgs_get_Message;
                 t.Accept = dialog_accept; t.GetDeferral = dialog_deferral);
}
const void* failed_args_table() {
    return TABLE(ICoreWebView2ProcessFailedEventArgsVtbl, t.get_ProcessFailedKind = failed_kind);
}
const void* resource_args_table() {
    return TABLE(ICoreWebView2WebResourceRequestedEventArgsVtbl, t.get_Request = resource_request;
                 t.get_Response = resource_response; t.put_Response = resource_put_response;
                 t.GetDeferral = resource_deferral; t.get_ResourceContext = resource_context);
}
const void* request_table() {
    return TABLE(ICoreWebView2WebResourceRequestVtbl, t.get_Uri = request_uri; t.get_Method = request_method);
}
const void* response_table() { return TABLE(ICoreWebView2WebResourceResponseVtbl, t.get_StatusCode = response_status); }

// ---- environment, controller, view, settings

struct Controller;
struct View;

struct Environment : Object {
    std::vector<std::wstring> schemes;  // registered custom schemes
    std::vector<Controller*> controllers;
    bool browser_gone = false;
    HANDLE browser = nullptr;  // the browser process, while it runs
    DWORD browser_id = 0;
};

struct Settings : Object {
    std::map<std::string, BOOL> values{{"IsScriptEnabled", TRUE},
                                       {"IsWebMessageEnabled", TRUE},
                                       {"AreDefaultScriptDialogsEnabled", TRUE},
                                       {"IsStatusBarEnabled", TRUE},
                                       {"AreDevToolsEnabled", TRUE},
                                       {"AreDefaultContextMenusEnabled", TRUE},
                                       {"IsZoomControlEnabled", TRUE},
                                       {"AreBrowserAcceleratorKeysEnabled", TRUE},
                                       {"IsSwipeNavigationEnabled", TRUE},
                                       {"IsNonClientRegionSupportEnabled", FALSE}};
};

struct View : Object {
    Controller* controller = nullptr;
    Settings* settings = nullptr;
    std::wstring source = L"about:blank";
    bool ready = false;  // its document is loaded and its scripts ran
    std::vector<std::wstring> document_scripts;
    std::vector<std::wstring> filters;
    std::map<std::string, std::map<INT64, IUnknown*>> handlers;
    std::vector<std::string> scripts_run;
    std::map<std::string, std::string> replies;  // by the page's message id
    int last_message = 0;
};

struct Controller : Object {
    Environment* environment = nullptr;
    View* view = nullptr;
    HWND parent = nullptr;
    HWND child = nullptr;
    RECT bounds{};
    bool visible = true;
    bool closed = false;
    COREWEBVIEW2_COLOR background{255, 255, 255, 255};
};

// -- the browser process

// Each environment has a real browser process, as the runtime's own, so that a host can wait
// for it: rundll32 running this DLL's VelmoraStandinBrowser entry, which lives as long as its
// host. The stand-in ends it a while after the environment's last view is closed.

bool browser_role = false;  // this copy of the DLL is the browser process: no report at exit

void start_browser(Environment* environment) {
    HMODULE self = nullptr;
    std::wstring path(MAX_PATH, L'\0');
    std::wstring system(MAX_PATH, L'\0');
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&start_browser), &self) ||
        GetModuleFileNameW(self, path.data(), MAX_PATH) == 0 || GetSystemDirectoryW(system.data(), MAX_PATH) == 0) {
        log({{"error", "cannot find rundll32 or the stand-in"}, {"code", GetLastError()}});
        return;
    }
    std::wstring command = L"\"" + std::wstring(system.c_str()) + L"\\rundll32.exe\" \"" + path.c_str() +
                           L"\",VelmoraStandinBrowser " + std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        log({{"error", "cannot start the browser process"}, {"code", GetLastError()}});
        return;
    }
    CloseHandle(process.hThread);
    environment->browser = process.hProcess;
    environment->browser_id = process.dwProcessId;
    log({{"event", "browser process started"}, {"pid", process.dwProcessId}});
}

bool all_views_closed(const Environment* environment) {
    for (const Controller* controller : environment->controllers)
        if (!controller->closed) return false;
    return true;
}

void CALLBACK end_browser(HWND hwnd, UINT, UINT_PTR timer, DWORD) {
    KillTimer(hwnd, timer);
    auto* environment = reinterpret_cast<Environment*>(timer);
    if (environment->browser == nullptr || !all_views_closed(environment)) return;
    // Written before the process goes: a host waiting for it may end the moment it has.
    log({{"event", "browser process ended"}, {"pid", environment->browser_id}});
    if (!TerminateProcess(environment->browser, 0))
        log({{"error", "cannot end the browser process"}, {"code", GetLastError()}});
    CloseHandle(std::exchange(environment->browser, nullptr));
}

// From the loop, a while after the environment's last view has been closed.
void end_browser_later(Environment* environment) {
    if (environment->browser == nullptr || !all_views_closed(environment)) return;
    const std::string asked = environment_variable("VELMORA_STANDIN_BROWSER_LINGER");
    const UINT linger_ms = asked.empty() ? 1000 : static_cast<UINT>(std::stoul(asked));
    SetTimer(loop_window, reinterpret_cast<UINT_PTR>(environment), linger_ms, end_browser);
}

INT64 last_token = 0;

HRESULT add_handler(View* view, const char* event, void* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    add_ref(handler);
    token->value = ++last_token;
    view->handlers[event][token->value] = static_cast<IUnknown*>(handler);
    return S_OK;
}

HRESULT remove_handler(View* view, const char* event, EventRegistrationToken token) {
    auto& list = view->handlers[event];
    const auto found = list.find(token.value);
    if (found == list.end()) return S_OK;
    drop(found->second);
    list.erase(found);
    return S_OK;
}

// Calls every handler of `event` with the view and `args`, then reads the outcome.
template <class Handler, class ArgsInterface>
void raise(View* view, const char* event, Args* args) {
    std::vector<IUnknown*> list;
    for (const auto& [token, handler] : view->handlers[event]) list.push_back(handler);
    for (IUnknown* unknown : list) {
        add_ref(unknown);
        auto* handler = reinterpret_cast<Handler*>(unknown);
        const HRESULT hr =
            handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(view), as<ArgsInterface>(args));
        if (FAILED(hr)) log({{"event", event}, {"handler_result", static_cast<unsigned long>(hr)}});
        drop(unknown);
    }
    finish(args);
    release(args);
}

std::string page_of(const View* view) { return narrow(view->source); }

bool matches(std::wstring_view pattern, std::wstring_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (matches(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    return !text.empty() && towlower(pattern.front()) == towlower(text.front()) &&
           matches(pattern.substr(1), text.substr(1));
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
    return hash;
}

std::string read_stream(IStream* stream) {
    std::string bytes;
    if (stream == nullptr) return bytes;
    const LARGE_INTEGER start{};
    stream->lpVtbl->Seek(stream, start, STREAM_SEEK_SET, nullptr);
    char buffer[16384];
    while (true) {
        ULONG got = 0;
        const HRESULT hr = stream->lpVtbl->Read(stream, buffer, sizeof buffer, &got);
        bytes.append(buffer, got);
        if (FAILED(hr) || got == 0) break;
    }
    return bytes;
}

Json header_lines(const std::wstring& block) {
    Json headers = Json::object();
    const std::string text = narrow(block);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            headers[line.substr(0, colon)] = value;
        } else if (!line.empty()) {
            headers["(malformed)"] = line;
        }
        at = end + 2;
    }
    return headers;
}

bool scheme_registered(const View* view, const std::wstring& uri) {
    const std::size_t colon = uri.find(L':');
    const std::wstring scheme = colon == std::wstring::npos ? std::wstring() : uri.substr(0, colon);
    if (scheme == L"http" || scheme == L"https" || scheme == L"about") return true;
    for (const auto& known : view->controller->environment->schemes)
        if (known == scheme) return true;
    return false;
}

// A request of the page: through the view's filters to the WebResourceRequested handlers;
// `done` gets the answer's log line.
void request(View* view, const std::wstring& uri, int context, std::function<void(Json)> done) {
    Json line{{"event", "response"}, {"page", page_of(view)}, {"uri", narrow(uri)}};
    if (!scheme_registered(view, uri)) {
        line["error"] = "scheme not registered";
        done(line);
        return;
    }
    bool filtered = false;
    for (const auto& filter : view->filters) filtered = filtered || matches(filter, uri);
    if (!filtered) {
        line["error"] = "no filter";
        done(line);
        return;
    }
    auto* args = make_args(resource_args_table(), "WebResourceRequestedEventArgs",
                           IID_ICoreWebView2WebResourceRequestedEventArgs);
    auto* made =
        make<Request>(request_table(), "WebResourceRequest", {&IID_IUnknown, &IID_ICoreWebView2WebResourceRequest});
    made->uri = uri;
    args->request = made;
    args->context = context;
    ++args->references;  // held until the outcome is read
    args->on_done = [args, line, done = std::move(done)]() mutable {
        auto* response = static_cast<Response*>(args->response);
        if (response == nullptr) {
            line["error"] = "no response";
        } else {
            const std::string body = read_stream(response->content);
            line["status"] = response->status;
            line["reason"] = narrow(response->reason);
            line["headers"] = header_lines(response->headers);
            line["size"] = body.size();
            char hash[24];
            std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(body)));
            line["fnv1a"] = hash;
        }
        release(args);
        done(line);
    };
    raise<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
        view, "WebResourceRequested", args);
}

// NavigationStarting (or FrameNavigationStarting), then `go` unless a handler cancelled.
void start_navigation(View* view, const std::wstring& uri, const char* event, std::function<void()> go) {
    auto* args =
        make_args(navigation_args_table(), "NavigationStartingEventArgs", IID_ICoreWebView2NavigationStartingEventArgs);
    args->uri = uri;
    ++args->references;
    args->on_done = [view, args, uri, event, go = std::move(go)] {
        const bool cancelled = args->cancel != FALSE;
        release(args);
        log({{"event", event}, {"page", page_of(view)}, {"uri", narrow(uri)}, {"cancelled", cancelled}});
        if (!cancelled && go) go();
    };
    raise<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(view, event, args);
}

void load(View* view, const std::wstring& uri) {
    view->ready = false;
    start_navigation(view, uri, "NavigationStarting", [view, uri] {
        if (view->controller->closed) return;
        view->source = uri;
        request(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [view](Json line) {
            line["document"] = true;
            const bool served = line.value("status", 0) == 200;
            log(std::move(line));
            if (!served || view->controller->closed) return;
            // The document's scripts: the ones added for every document, then the page's own.
            Json scripts = Json::array();
            for (const auto& script : view->document_scripts) scripts.push_back(script.size());
            log({{"event", "document"}, {"page", page_of(view)}, {"document_scripts", scripts}});
            view->ready = true;
        });
    });
}

// -- settings

HRESULT setting(Settings* settings, const char* name, BOOL* out) {
    ENTER(settings, (std::string("get_") + name).c_str());
    if (out == nullptr) return E_POINTER;
    *out = settings->values[name];
    return S_OK;
}
HRESULT setting(Settings* settings, const char* name, BOOL value) {
    ENTER(settings, (std::string("put_") + name).c_str(), {{"value", value != FALSE}});
    settings->values[name] = value;
    return S_OK;
}

#define SETTING(Name)                                                         \
    t.get_##Name = [](ICoreWebView2Settings9* iface, BOOL* out) -> HRESULT {  \
        return setting(self<Settings>(iface), #Name, out);                    \
    };                                                                        \
    t.put_##Name = [](ICoreWebView2Settings9* iface, BOOL value) -> HRESULT { \
        return setting(self<Settings>(iface), #Name, value);                  \
    }

const void* settings_table() {
    return TABLE(ICoreWebView2Settings9Vtbl, SETTING(IsScriptEnabled); SETTING(IsWebMessageEnabled);
                 SETTING(AreDefaultScriptDialogsEnabled); SETTING(IsStatusBarEnabled); SETTING(AreDevToolsEnabled);
                 SETTING(AreDefaultContextMenusEnabled); SETTING(IsZoomControlEnabled);
                 SETTING(AreBrowserAcceleratorKeysEnabled); SETTING(IsSwipeNavigationEnabled);
                 SETTING(IsNonClientRegionSupportEnabled));
}

// -- view

View* view_of(ICoreWebView2_4* iface) { return self<View>(iface); }

// A closed controller's view answers nothing more.
#define VIEW_ENTER(call, ...)                     \
    View* view = view_of(iface);                  \
    ENTER(view, call __VA_OPT__(, ) __VA_ARGS__); \
    if (view->controller == nullptr || view->controller->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

#define VIEW_EVENT(Name)                                                                                 \
    t.add_##Name = [](ICoreWebView2_4* iface, auto* handler, EventRegistrationToken* token) -> HRESULT { \
        VIEW_ENTER("add_" #Name);                                                                        \
        return add_handler(view, #Name, handler, token);                                                 \
    };                                                                                                   \
    t.remove_##Name = [](ICoreWebView2_4* iface, EventRegistrationToken token) -> HRESULT {              \
        VIEW_ENTER("remove_" #Name);                                                                     \
        return remove_handler(view, #Name, token);                                                       \
    }

HRESULT STDMETHODCALLTYPE view_settings(ICoreWebView2_4* iface, ICoreWebView2Settings** out) {
    VIEW_ENTER("get_Settings");
    if (out == nullptr) return E_POINTER;
    ++view->settings->references;
    *out = as<ICoreWebView2Settings>(view->settings);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_source(ICoreWebView2_4* iface, LPWSTR* out) {
    VIEW_ENTER("get_Source");
    return hand_out(view->source, out);
}

HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2_4* iface, LPCWSTR uri) {
    VIEW_ENTER("Navigate", {{"uri", narrow(uri == nullptr ? L"" : uri)}});
    if (uri == nullptr) return E_INVALIDARG;
    later([view, address = std::wstring(uri)] {
        if (!view->controller->closed) load(view, address);
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_browser_process(ICoreWebView2_4* iface, UINT32* out) {
    VIEW_ENTER("get_BrowserProcessId");
    if (out == nullptr) return E_POINTER;
    *out = view->controller->environment->browser_id;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2_4* iface) {
    VIEW_ENTER("Reload");
    later([view] {
        if (!view->controller->closed) load(view, view->source);
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_script(ICoreWebView2_4* iface, LPCWSTR script,
                                          ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    const std::wstring text = script == nullptr ? L"" : script;
    VIEW_ENTER("AddScriptToExecuteOnDocumentCreated", {{"size", text.size()},
                                                       {"bridge", text.find(L"__VELMORA__") != std::wstring::npos},
                                                       {"guarded", text.rfind(L"if (window === window.top", 0) == 0}});
    if (script == nullptr) return E_INVALIDARG;
    view->document_scripts.push_back(text);
    const std::wstring id = std::to_wstring(view->document_scripts.size());
    if (handler != nullptr) {
        add_ref(handler);
        later([handler, id] {
            handler->lpVtbl->Invoke(handler, S_OK, id.c_str());
            drop(handler);
        });
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_execute(ICoreWebView2_4* iface, LPCWSTR script,
                                       ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    const std::string text = narrow(script == nullptr ? L"" : script);
    VIEW_ENTER("ExecuteScript", {{"page", page_of(view_of(iface))}, {"script", text}});
    if (script == nullptr) return E_INVALIDARG;
    if (view->ready) view->scripts_run.push_back(text);
    if (handler != nullptr) {
        add_ref(handler);
        later([handler] {
            handler->lpVtbl->Invoke(handler, S_OK, L"null");
            drop(handler);
        });
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_post_string(ICoreWebView2_4* iface, LPCWSTR message) {
    const std::string text = narrow(message == nullptr ? L"" : message);
    VIEW_ENTER("PostWebMessageAsString", {{"page", page_of(view_of(iface))}, {"text", text}});
    if (message == nullptr) return E_INVALIDARG;
    // The page's transport: "<id> <reply>" answers its message <id>.
    const std::size_t space = text.find(' ');
    if (view->ready && space != std::string::npos) view->replies[text.substr(0, space)] = text.substr(space + 1);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE view_add_filter(ICoreWebView2_4* iface, LPCWSTR uri,
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    VIEW_ENTER("AddWebResourceRequestedFilter",
               {{"uri", narrow(uri == nullptr ? L"" : uri)}, {"context", static_cast<int>(context)}});
    if (uri == nullptr) return E_INVALIDARG;
    // Only filters for every kind of resource are kept: the backend asks for no other.
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) view->filters.emplace_back(uri);
    return S_OK;
}

const void* view_table() {
    return TABLE(
        ICoreWebView2_4Vtbl, t.get_Settings = view_settings; t.get_Source = view_source; t.Navigate = view_navigate;
        t.Reload = view_reload; t.AddScriptToExecuteOnDocumentCreated = view_add_script; t.ExecuteScript = view_execute;
        t.PostWebMessageAsString = view_post_string; t.AddWebResourceRequestedFilter = view_add_filter;
        VIEW_EVENT(NavigationStarting); VIEW_EVENT(FrameNavigationStarting); VIEW_EVENT(ScriptDialogOpening);
        VIEW_EVENT(ProcessFailed); VIEW_EVENT(WebMessageReceived); VIEW_EVENT(NewWindowRequested);
        VIEW_EVENT(WebResourceRequested); VIEW_EVENT(DownloadStarting); t.get_BrowserProcessId = view_browser_process);
}

// -- controller

LRESULT CALLBACK child_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_ERASEBKGND) return 1;
    if (message == WM_PAINT) {
        auto* controller = reinterpret_cast<Controller*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        // A see-through background leaves what the parent painted.
        if (dc != nullptr && controller != nullptr && controller->background.A != 0) {
            const COREWEBVIEW2_COLOR colour = controller->background;
            HBRUSH brush = CreateSolidBrush(RGB(colour.R, colour.G, colour.B));
            RECT client;
            GetClientRect(hwnd, &client);
            FillRect(dc, &client, brush);
            DeleteObject(brush);
        }
        EndPaint(hwnd, &paint);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

Controller* controller_of(ICoreWebView2Controller2* iface) { return self<Controller>(iface); }

#define CONTROLLER_ENTER(call, ...)                     \
    Controller* controller = controller_of(iface);      \
    ENTER(controller, call __VA_OPT__(, ) __VA_ARGS__); \
    if (controller->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

Json rect_json(const RECT& rect) {
    return {{"x", rect.left}, {"y", rect.top}, {"width", rect.right - rect.left}, {"height", rect.bottom - rect.top}};
}

// What the window a view is in shows the world, for the tests.
Json window_state(const Controller* controller) {
    HWND parent = controller->parent;
    std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(parent)) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(parent, title.data(), static_cast<int>(title.size()))));
    RECT client{};
    RECT outer{};
    GetClientRect(parent, &client);
    GetWindowRect(parent, &outer);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_EXSTYLE));
    const COREWEBVIEW2_COLOR colour = controller->background;
    return {{"page", page_of(controller->view)},
            {"title", narrow(title)},
            {"client", rect_json(client)},
            {"window", rect_json(outer)},
            {"view", rect_json(controller->bounds)},
            {"dpi", GetDpiForWindow(parent)},
            {"visible", IsWindowVisible(parent) != FALSE},
            {"topmost", (ex_style & WS_EX_TOPMOST) != 0},
            {"caption", (style & WS_CAPTION) != 0},
            {"popup", (style & WS_POPUP) != 0},
            {"background", {colour.A, colour.R, colour.G, colour.B}}};
}

HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller2* iface, BOOL* out) {
    CONTROLLER_ENTER("get_IsVisible");
    if (out == nullptr) return E_POINTER;
    *out = controller->visible ? TRUE : FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller2* iface, BOOL visible) {
    CONTROLLER_ENTER("put_IsVisible", {{"value", visible != FALSE}});
    controller->visible = visible != FALSE;
    ShowWindow(controller->child, controller->visible ? SW_SHOWNA : SW_HIDE);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller2* iface, RECT* out) {
    CONTROLLER_ENTER("get_Bounds");
    if (out == nullptr) return E_POINTER;
    *out = controller->bounds;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller2* iface, RECT bounds) {
    CONTROLLER_ENTER("put_Bounds", {{"bounds", rect_json(bounds)}});
    controller->bounds = bounds;
    SetWindowPos(controller->child, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                 bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller2* iface,
                                                COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    CONTROLLER_ENTER("MoveFocus", {{"reason", static_cast<int>(reason)}});
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_moved(ICoreWebView2Controller2* iface) {
    CONTROLLER_ENTER("NotifyParentWindowPositionChanged");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_parent(ICoreWebView2Controller2* iface, HWND* out) {
    CONTROLLER_ENTER("get_ParentWindow");
    if (out == nullptr) return E_POINTER;
    *out = controller->parent;
    return S_OK;
}

// Closing drops everything the controller holds: the view, its handlers and settings, the
// environment; what the caller still holds stays counted against it.
void close_controller(Controller* controller) {
    if (controller->closed) return;
    controller->closed = true;
    View* view = controller->view;
    for (auto& [event, list] : view->handlers) {
        for (auto& [token, handler] : list) drop(handler);
        list.clear();
    }
    if (controller->child != nullptr && IsWindow(controller->child)) DestroyWindow(controller->child);
    drop(std::exchange(view->settings, nullptr));
    drop(view);
    end_browser_later(controller->environment);
    drop(controller->environment);
}

HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller2* iface) {
    Controller* controller = controller_of(iface);
    ENTER(controller, "Close", {{"page", page_of(controller->view)}});
    close_controller(controller);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_view(ICoreWebView2Controller2* iface, ICoreWebView2** out) {
    CONTROLLER_ENTER("get_CoreWebView2");
    if (out == nullptr) return E_POINTER;
    ++controller->view->references;
    *out = as<ICoreWebView2>(controller->view);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_get_background(ICoreWebView2Controller2* iface, COREWEBVIEW2_COLOR* out) {
    CONTROLLER_ENTER("get_DefaultBackgroundColor");
    if (out == nullptr) return E_POINTER;
    *out = controller->background;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_put_background(ICoreWebView2Controller2* iface, COREWEBVIEW2_COLOR colour) {
    CONTROLLER_ENTER("put_DefaultBackgroundColor", {{"colour", {colour.A, colour.R, colour.G, colour.B}}});
    // Documented: only fully opaque or fully transparent colours.
    if (colour.A != 0 && colour.A != 255) return E_INVALIDARG;
    controller->background = colour;
    InvalidateRect(controller->child, nullptr, TRUE);
    return S_OK;
}

const void* controller_table() {
    return TABLE(ICoreWebView2Controller2Vtbl, t.get_IsVisible = controller_get_visible;
                 t.put_IsVisible = controller_put_visible; t.get_Bounds = controller_get_bounds;
                 t.put_Bounds = controller_put_bounds; t.MoveFocus = controller_move_focus;
                 t.NotifyParentWindowPositionChanged = controller_moved; t.get_ParentWindow = controller_parent;
                 t.Close = controller_close; t.get_CoreWebView2 = controller_view;
                 t.get_DefaultBackgroundColor = controller_get_background;
                 t.put_DefaultBackgroundColor = controller_put_background);
}

Controller* make_controller(Environment* environment, HWND parent) {
    static const bool registered = [] {
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = child_procedure;
        type.hInstance = GetModuleHandleW(nullptr);
        type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        type.lpszClassName = L"VelmoraStandinView";
        return RegisterClassExW(&type) != 0;
    }();
    if (!registered) return nullptr;
    auto* controller = make<Controller>(controller_table(), "Controller",
                                        {&IID_IUnknown, &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2});
    controller->environment = environment;
    ++environment->references;
    controller->parent = parent;
    GetClientRect(parent, &controller->bounds);
    controller->child = CreateWindowExW(0, L"VelmoraStandinView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                        controller->bounds.right, controller->bounds.bottom, parent, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(controller->child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));
    auto* view = make<View>(
        view_table(), "WebView",
        {&IID_IUnknown, &IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4});
    view->controller = controller;
    view->settings = make<Settings>(
        settings_table(), "Settings",
        {&IID_IUnknown, &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
         &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
         &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8, &IID_ICoreWebView2Settings9});
    controller->view = view;
    environment->controllers.push_back(controller);
    return controller;
}

// -- environment

HRESULT STDMETHODCALLTYPE environment_controller(ICoreWebView2Environment* iface, HWND parent,
                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    auto* environment = self<Environment>(iface);
    ENTER(environment, "CreateCoreWebView2Controller");
    if (handler == nullptr) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    add_ref(handler);
    later([environment, parent, handler] {
        HRESULT result = injected_failure("controller");
        Controller* controller = nullptr;
        if (SUCCEEDED(result) && environment->browser_gone) result = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (SUCCEEDED(result) && !IsWindow(parent)) result = E_ABORT;  // the parent went meanwhile
        if (SUCCEEDED(result)) controller = make_controller(environment, parent);
        if (SUCCEEDED(result) && controller == nullptr) result = E_FAIL;
        log({{"event", "controller created"}, {"result", static_cast<unsigned long>(result)}});
        handler->lpVtbl->Invoke(handler, result, as<ICoreWebView2Controller>(controller));
        drop(controller);  // the handler took its own reference if it keeps it
        drop(handler);
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_response(ICoreWebView2Environment* iface, IStream* content, int status,
                                               LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** out) {
    auto* environment = self<Environment>(iface);
    ENTER(environment, "CreateWebResourceResponse", {{"status", status}});
    if (out == nullptr) return E_POINTER;
    auto* response =
        make<Response>(response_table(), "WebResourceResponse", {&IID_IUnknown, &IID_ICoreWebView2WebResourceResponse});
    response->content = content;
    add_ref(content);
    response->status = status;
    response->reason = reason == nullptr ? L"" : reason;
    response->headers = headers == nullptr ? L"" : headers;
    response->on_last_release = [response] { drop(std::exchange(response->content, nullptr)); };
    *out = as<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_version(ICoreWebView2Environment* iface, LPWSTR* out) {
    ENTER(self<Environment>(iface), "get_BrowserVersionString");
    return hand_out(version, out);
}

const void* environment_table() {
    return TABLE(ICoreWebView2EnvironmentVtbl, t.CreateCoreWebView2Controller = environment_controller;
                 t.CreateWebResourceResponse = environment_response; t.get_BrowserVersionString = environment_version);
}

// What the options ask for, read as the runtime reads them; the registered schemes kept.
Json read_options(ICoreWebView2EnvironmentOptions* options, Environment* environment) {
    Json read = Json::object();
    if (options == nullptr) return read;
    LPWSTR text = nullptr;
    if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &text)))
        read["target_version"] = narrow(take(text));
    if (SUCCEEDED(options->lpVtbl->get_AdditionalBrowserArguments(options, &text)))
        read["browser_arguments"] = narrow(take(text));
    if (SUCCEEDED(options->lpVtbl->get_Language(options, &text))) read["language"] = narrow(take(text));
    BOOL single_sign_on = FALSE;
    if (SUCCEEDED(options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &single_sign_on)))
        read["single_sign_on"] = single_sign_on != FALSE;
    ICoreWebView2EnvironmentOptions4* schemes = nullptr;
    if (FAILED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                               reinterpret_cast<void**>(&schemes)))) {
        read["schemes"] = "no ICoreWebView2EnvironmentOptions4";
        return read;
    }
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    Json list = Json::array();
    if (SUCCEEDED(schemes->lpVtbl->GetCustomSchemeRegistrations(schemes, &count, &registrations))) {
        for (UINT32 i = 0; i < count; ++i) {
            ICoreWebView2CustomSchemeRegistration* registration = registrations[i];
            LPWSTR name = nullptr;
            BOOL secure = FALSE;
            BOOL authority = FALSE;
            UINT32 origin_count = 0;
            LPWSTR* origins = nullptr;
            registration->lpVtbl->get_SchemeName(registration, &name);
            registration->lpVtbl->get_TreatAsSecure(registration, &secure);
            registration->lpVtbl->get_HasAuthorityComponent(registration, &authority);
            Json allowed = Json::array();
            if (SUCCEEDED(registration->lpVtbl->GetAllowedOrigins(registration, &origin_count, &origins))) {
                for (UINT32 o = 0; o < origin_count; ++o) allowed.push_back(narrow(take(origins[o])));
                CoTaskMemFree(origins);
            }
            const std::wstring scheme = take(name);
            environment->schemes.push_back(scheme);
            list.push_back({{"scheme", narrow(scheme)},
                            {"secure", secure != FALSE},
                            {"authority", authority != FALSE},
                            {"origins", allowed}});
            registration->lpVtbl->Release(registration);
        }
        CoTaskMemFree(registrations);
    }
    schemes->lpVtbl->Release(schemes);
    read["schemes"] = list;
    return read;
}

}  // namespace

// ---- the scripted page

namespace {

std::vector<Environment*> environments;
std::vector<Json>& steps = *new std::vector<Json>;
std::size_t next_step = 0;
std::function<bool()> waiting;  // the running step's end, checked on every tick

void load_script() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    const std::string path = environment_variable("VELMORA_STANDIN_SCRIPT");
    if (path.empty()) return;
    FILE* file = _wfopen(wide(path).c_str(), L"rb");
    if (file == nullptr) {
        log({{"error", "cannot read the script " + path}});
        return;
    }
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        Json step = Json::parse(line, nullptr, false);
        if (step.is_discarded())
            log({{"error", "not a JSON step: " + line}});
        else
            steps.push_back(std::move(step));
    }
}

std::vector<View*> live_views() {
    std::vector<View*> views;
    for (Environment* environment : environments)
        for (Controller* controller : environment->controllers)
            if (!controller->closed) views.push_back(controller->view);
    return views;
}

// The loaded page whose address ends with `page`.
View* page_view(const std::string& page) {
    for (View* view : live_views()) {
        const std::string source = page_of(view);
        if (view->ready && source.size() >= page.size() &&
            source.compare(source.size() - page.size(), page.size(), page) == 0)
            return view;
    }
    return nullptr;
}

void page_message(View* view, const std::string& text, bool as_json) {
    auto* args =
        make_args(message_args_table(), "WebMessageReceivedEventArgs", IID_ICoreWebView2WebMessageReceivedEventArgs);
    args->source = view->source;
    args->message = wide(text);
    args->detail = as_json ? 1 : 0;
    if (view->settings->values["IsWebMessageEnabled"] == FALSE) {
        log({{"event", "message dropped"}, {"page", page_of(view)}});
        release(args);
        return;
    }
    raise<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
        view, "WebMessageReceived", args);
}

// Runs one step; false when its page is not there yet.
bool run_step(const Json& step) {
    View* view = nullptr;
    if (step.contains("page")) {
        view = page_view(step["page"].get<std::string>());
        if (view == nullptr) return false;
    }
    const std::string page = view != nullptr ? page_of(view) : std::string();
    if (step.contains("post")) {
        // The bridge's message, framed by its transport; the step ends with the answer.
        const std::string id = std::to_string(++view->last_message);
        const std::string text = id + " " + step["post"].dump();
        log({{"event", "page message"}, {"page", page}, {"id", id}, {"message", step["post"]}});
        page_message(view, text, false);
        Controller* controller = view->controller;
        waiting = [view, controller, id, page, message = step["post"]] {
            const auto found = view->replies.find(id);
            if (found == view->replies.end() && !controller->closed) return false;
            Json line{{"event", "answer"}, {"page", page}, {"id", id}, {"message", message}};
            if (found != view->replies.end())
                line["answer"] = Json::parse(found->second, nullptr, false);
            else
                line["closed"] = true;
            log(std::move(line));
            return true;
        };
    } else if (step.contains("raw")) {
        page_message(view, step["raw"].get<std::string>(), step.value("json", false));
    } else if (step.contains("fetch")) {
        request(view, wide(step["fetch"].get<std::string>()), step.value("context", 0), [](Json line) { log(line); });
    } else if (step.contains("navigate")) {
        start_navigation(view, wide(step["navigate"].get<std::string>()),
                         step.value("frame", false) ? "FrameNavigationStarting" : "NavigationStarting",
                         [view, uri = wide(step["navigate"].get<std::string>())] { load(view, uri); });
    } else if (step.contains("new_window")) {
        auto* args = make_args(new_window_args_table(), "NewWindowRequestedEventArgs",
                               IID_ICoreWebView2NewWindowRequestedEventArgs);
        args->uri = wide(step["new_window"].get<std::string>());
        ++args->references;
        args->on_done = [args, page] {
            log({{"event", "NewWindowRequested"},
                 {"page", page},
                 {"uri", narrow(args->uri)},
                 {"handled", args->handled != FALSE}});
            release(args);
        };
        raise<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
            view, "NewWindowRequested", args);
    } else if (step.contains("download")) {
        auto* args =
            make_args(download_args_table(), "DownloadStartingEventArgs", IID_ICoreWebView2DownloadStartingEventArgs);
        args->uri = wide(step["download"].get<std::string>());
        ++args->references;
        args->on_done = [args, page] {
            log({{"event", "DownloadStarting"},
                 {"page", page},
                 {"uri", narrow(args->uri)},
                 {"cancelled", args->cancel != FALSE}});
            release(args);
        };
        raise<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2DownloadStartingEventArgs>(
            view, "DownloadStarting", args);
    } else if (step.contains("alert")) {
        if (view->settings->values["AreDefaultScriptDialogsEnabled"] != FALSE) {
            log({{"event", "engine dialog"}, {"page", page}});
            return true;
        }
        auto* args = make_args(dialog_args_table(), "ScriptDialogOpeningEventArgs",
                               IID_ICoreWebView2ScriptDialogOpeningEventArgs);
        args->uri = view->source;
        args->message = wide(step["alert"].get<std::string>());
        args->detail = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
        auto closed = std::make_shared<bool>(false);
        args->on_done = [closed, page] {
            log({{"event", "dialog closed"}, {"page", page}});
            *closed = true;
        };
        raise<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2ScriptDialogOpeningEventArgs>(
            view, "ScriptDialogOpening", args);
        waiting = [closed] { return *closed; };
    } else if (step.contains("process_failed")) {
        const bool browser = step["process_failed"] == "browser";
        std::vector<View*> failing = browser ? live_views() : std::vector<View*>{view};
        if (browser)
            for (Environment* environment : environments) environment->browser_gone = true;
        for (View* each : failing) {
            auto* args =
                make_args(failed_args_table(), "ProcessFailedEventArgs", IID_ICoreWebView2ProcessFailedEventArgs);
            args->detail = browser ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                   : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
            log({{"event", "process failed"}, {"page", page_of(each)}, {"browser", browser}});
            if (!browser) each->ready = false;  // the page is gone until it is loaded again
            raise<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(each, "ProcessFailed",
                                                                                               args);
        }
    } else if (step.contains("wait_event")) {
        const std::string name = "\"" + step["wait_event"].get<std::string>() + "\"";
        waiting = [view, name, page] {
            for (const auto& script : view->scripts_run) {
                if (script.find(name) != std::string::npos) {
                    log({{"event", "event seen"}, {"page", page}, {"name", name}});
                    return true;
                }
            }
            return view->controller->closed;
        };
    } else if (step.contains("wait_file")) {
        const std::wstring path = wide(step["wait_file"].get<std::string>());
        waiting = [path] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
    } else if (step.contains("snapshot")) {
        Json windows = Json::array();
        for (View* each : live_views()) windows.push_back(window_state(each->controller));
        log({{"event", "snapshot"}, {"name", step["snapshot"]}, {"windows", windows}});
    } else {
        log({{"error", "unknown step"}, {"step", step}});
    }
    return true;
}

void advance_script() {
    while (true) {
        if (waiting) {
            if (!waiting()) return;
            waiting = nullptr;
        }
        if (next_step >= steps.size()) return;
        if (!run_step(steps[next_step])) return;
        ++next_step;
    }
}

void report_at_exit() {
    Json unreleased = Json::array();
    Json over_released = Json::array();
    for (const Object* object : objects()) {
        if (object->references > 0)
            unreleased.push_back({{"object", object->kind}, {"id", object->id}, {"references", object->references}});
        if (object->over_released) over_released.push_back({{"object", object->kind}, {"id", object->id}});
    }
    log({{"event", "exit"},
         {"objects", objects().size()},
         {"unreleased", unreleased},
         {"released_too_often", over_released},
         {"steps_run", next_step},
         {"steps", steps.size()}});
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version_info) {
    log({{"call", "GetAvailableCoreWebView2BrowserVersionString"},
         {"browser_folder", browser_folder == nullptr ? Json() : Json(narrow(browser_folder))}});
    return hand_out(version, version_info);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    APTTYPE apartment{};
    APTTYPEQUALIFIER qualifier{};
    const bool sta = SUCCEEDED(CoGetApartmentType(&apartment, &qualifier)) &&
                     (apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA);
    log({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
         {"browser_folder", browser_folder == nullptr ? Json() : Json(narrow(browser_folder))},
         {"user_data_folder", user_data_folder == nullptr ? Json() : Json(narrow(user_data_folder))},
         {"single_threaded_apartment", sta}});
    if (handler == nullptr) return E_POINTER;
    if (!sta) return RPC_E_CHANGED_MODE;
    if (!make_loop()) return HRESULT_FROM_WIN32(GetLastError());
    load_script();
    auto* environment =
        make<Environment>(environment_table(), "Environment", {&IID_IUnknown, &IID_ICoreWebView2Environment});
    Json read = read_options(options, environment);
    read["event"] = "options";
    log(read);
    add_ref(handler);
    later([environment, handler] {
        const HRESULT result = injected_failure("environment");
        log({{"event", "environment created"}, {"result", static_cast<unsigned long>(result)}});
        if (SUCCEEDED(result)) {
            environments.push_back(environment);
            start_browser(environment);
        }
        handler->lpVtbl->Invoke(handler, result,
                                SUCCEEDED(result) ? as<ICoreWebView2Environment>(environment) : nullptr);
        release(environment);  // the handler took its own reference if it keeps it
        drop(handler);
    });
    return S_OK;
}

// rundll32's entry when this DLL is the browser process: lives until its host, whose id is
// the command line, has ended. rundll32 has a window of its own, whose messages are answered
// meanwhile, as a live process's are.
extern "C" __declspec(dllexport) void CALLBACK VelmoraStandinBrowser(HWND, HINSTANCE, LPSTR command_line, int) {
    browser_role = true;
    HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(command_line, nullptr, 10)));
    if (host == nullptr) return;
    while (MsgWaitForMultipleObjects(1, &host, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    CloseHandle(host);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && !browser_role) report_at_exit();
    return TRUE;
}
