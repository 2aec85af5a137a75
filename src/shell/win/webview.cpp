// The web view of a window: the bridge's transport, the injected script, navigation
// rules, and script evaluation.
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "shell/win/backend_win.hpp"
#include "shell/win/transport.hpp"

namespace velmora::shell::win {
namespace {

// A window's view is made asynchronously; the window waits for it, so that a view that
// cannot be made fails the window.
Result<ComPtr<ICoreWebView2Controller>> make_controller(Window& window) {
    struct Outcome {
        bool done = false;
        HRESULT result = E_FAIL;
        ComPtr<ICoreWebView2Controller> controller;
    };
    auto outcome = std::make_shared<Outcome>();
    auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [outcome](HRESULT result, ICoreWebView2Controller* controller) {
            outcome->result = result;
            outcome->controller = controller;
            outcome->done = true;
            return S_OK;
        });
    const std::string what = "cannot create the webview of window `" + window.setup.label + "`";
    const HRESULT called = window.backend->environment()->CreateCoreWebView2Controller(window.hwnd, completed.Get());
    if (FAILED(called)) return hresult_error(what, called);
    if (!window.backend->wait_for(outcome->done)) return fail(what + ": the launcher was closed meanwhile");
    if (FAILED(outcome->result)) return hresult_error(what, outcome->result);
    if (!outcome->controller) return fail(what);
    return outcome->controller;
}

// The bridge is in place before the page loads, or the window fails.
Result<void> add_bridge(Window& window, std::string_view bridge_script) {
    struct Outcome {
        bool done = false;
        HRESULT result = E_FAIL;
    };
    auto outcome = std::make_shared<Outcome>();
    auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [outcome](HRESULT result, LPCWSTR) {
            outcome->result = result;
            outcome->done = true;
            return S_OK;
        });
    const std::string what = "cannot add the page bridge of window `" + window.setup.label + "`";
    const std::wstring script = wide(app_pages_only(bridge_script));
    const HRESULT called = window.view->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get());
    if (FAILED(called)) return hresult_error(what, called);
    if (!window.backend->wait_for(outcome->done)) return fail(what + ": the launcher was closed meanwhile");
    if (FAILED(outcome->result)) return hresult_error(what, outcome->result);
    return {};
}

// Hands the reply back as a web message carrying the call's id.
PageReply reply_to(ComPtr<ICoreWebView2> view, std::string id) {
    return [view = std::move(view), id = std::move(id)](const std::string& text) {
        const std::wstring message = wide(frame(id, text));
        static_cast<void>(view->PostWebMessageAsString(message.c_str()));  // fails only once the view is closed
    };
}

HRESULT on_message(Window& window, ICoreWebView2WebMessageReceivedEventArgs* args) {
    Host* host = window.backend->host();
    if (host == nullptr) return S_OK;
    LPWSTR source = nullptr;
    const std::string page_url = SUCCEEDED(args->get_Source(&source)) ? take_string(source) : std::string();
    LPWSTR raw = nullptr;
    const std::string text = SUCCEEDED(args->TryGetWebMessageAsString(&raw)) ? take_string(raw) : std::string();
    const auto framed = raw == nullptr ? std::nullopt : unframe(text);
    if (!framed) {
        // Not a message of the transport: there is no id to answer it with.
        host->page_message(window.setup.label, page_url, std::nullopt, [](const std::string&) {});
        return S_OK;
    }
    host->page_message(window.setup.label, page_url, framed->body, reply_to(window.view, std::string(framed->id)));
    return S_OK;
}

// Pages of the app origin only, in every frame: links elsewhere are not followed.
template <class Args>
HRESULT keep_to_app_origin(Args* args) {
    LPWSTR uri = nullptr;
    const HRESULT hr = args->get_Uri(&uri);
    if (FAILED(hr) || !is_app_url(take_string(uri))) args->put_Cancel(TRUE);
    return S_OK;
}

// A page's renderer that died is replaced by the engine's error page: the launcher's page
// is loaded again instead. A browser process gone takes every view with it.
HRESULT on_process_failed(Window& window, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (const HRESULT hr = args->get_ProcessFailedKind(&kind); FAILED(hr)) return hr;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return window.view->Reload();
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
        window.backend->engine_gone(fail("the WebView2 runtime's browser process has ended"));
    return S_OK;
}

Result<void> check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) return hresult_error(what, hr);
    return {};
}

}  // namespace

std::string_view WinBackend::transport() const { return transport_line(); }

Result<void> make_view(Window& window, std::string_view bridge_script) {
    const std::string& label = window.setup.label;
    auto controller = make_controller(window);
    if (!controller) return controller.error();
    window.controller = *controller;
    if (auto got = check(window.controller->get_CoreWebView2(window.view.GetAddressOf()),
                         "cannot reach the webview of window `" + label + "`");
        !got)
        return got;

    ComPtr<ICoreWebView2Settings> settings;
    if (auto got = check(window.view->get_Settings(settings.GetAddressOf()), "cannot reach the webview's settings");
        !got)
        return got;
    const BOOL test_build = settings::test_build ? TRUE : FALSE;
    for (const HRESULT hr :
         {settings->put_AreDevToolsEnabled(test_build), settings->put_AreDefaultContextMenusEnabled(test_build),
          settings->put_IsStatusBarEnabled(FALSE), settings->put_IsZoomControlEnabled(FALSE)}) {
        if (auto set = check(hr, "cannot set the webview's settings"); !set) return set;
    }
    // Newer settings are skipped on a runtime that lacks them.
    if (auto keys = query<ICoreWebView2Settings3>(settings, IID_ICoreWebView2Settings3))
        keys->put_AreBrowserAcceleratorKeysEnabled(test_build);
    if (auto swipe = query<ICoreWebView2Settings6>(settings, IID_ICoreWebView2Settings6))
        swipe->put_IsSwipeNavigationEnabled(FALSE);
    // Where the runtime hit-tests `app-region` itself, a drag region is the window's caption:
    // the system moves the window from the press, maximizes on a double click and shows
    // its menu. Older runtimes keep the bridge's drag call.
    if (auto regions = query<ICoreWebView2Settings9>(settings, IID_ICoreWebView2Settings9))
        regions->put_IsNonClientRegionSupportEnabled(TRUE);

    if (auto background = query<ICoreWebView2Controller2>(window.controller, IID_ICoreWebView2Controller2)) {
        const Colour colour = window.look.view_background;
        const COREWEBVIEW2_COLOR value{colour.alpha, colour.red, colour.green, colour.blue};
        if (auto set = check(background->put_DefaultBackgroundColor(value), "cannot set the webview's background");
            !set)
            return set;
    }
    RECT client{};
    if (GetClientRect(window.hwnd, &client)) window.controller->put_Bounds(client);

    if (auto added = add_bridge(window, bridge_script); !added) return added;
    Window* held = &window;  // the controller, and its handlers, go before the Window does
    EventRegistrationToken token{};
    const std::string what = "cannot watch the webview of window `" + label + "`";
    if (auto added = check(window.view->add_WebMessageReceived(
                               handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                   IID_ICoreWebView2WebMessageReceivedEventHandler,
                                   [held](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                       return on_message(*held, args);
                                   })
                                   .Get(),
                               &token),
                           what);
        !added)
        return added;
    // The page and its frames are held to the same origin by one handler.
    const auto keep_to_origin = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return keep_to_app_origin(args); });
    if (auto added = check(window.view->add_NavigationStarting(keep_to_origin.Get(), &token), what); !added) {
        return added;
    }
    if (auto added = check(window.view->add_FrameNavigationStarting(keep_to_origin.Get(), &token), what); !added) {
        return added;
    }
    // Handled with no new window given: nothing opens.
    if (auto added = check(
            window.view->add_NewWindowRequested(handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                                    IID_ICoreWebView2NewWindowRequestedEventHandler,
                                                    [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                                        return args->put_Handled(TRUE);
                                                    })
                                                    .Get(),
                                                &token),
            what);
        !added)
        return added;
    if (auto downloads = query<ICoreWebView2_4>(window.view, IID_ICoreWebView2_4)) {
        if (auto added = check(
                downloads->add_DownloadStarting(handler<ICoreWebView2DownloadStartingEventHandler>(
                                                    IID_ICoreWebView2DownloadStartingEventHandler,
                                                    [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                                        return args->put_Cancel(TRUE);  // no downloads
                                                    })
                                                    .Get(),
                                                &token),
                what);
            !added)
            return added;
    }
    if (auto added =
            check(window.view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                                                     IID_ICoreWebView2ProcessFailedEventHandler,
                                                     [held](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                                         return on_process_failed(*held, args);
                                                     })
                                                     .Get(),
                                                 &token),
                  what);
        !added)
        return added;
    if (auto served = serve_app_scheme(window); !served) return served;
    return take_script_dialogs(window);
}

std::string WinBackend::page_url(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr || !window->view) return {};
    LPWSTR uri = nullptr;
    if (FAILED(window->view->get_Source(&uri))) return {};
    return take_string(uri);
}

void WinBackend::evaluate(std::string_view label, const std::string& script) {
    Window* window = find(label);
    if (window == nullptr || !window->view) return;
    const std::wstring text = wide(script);
    auto ignored = handler<ICoreWebView2ExecuteScriptCompletedHandler>(IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                                                       [](HRESULT, LPCWSTR) { return S_OK; });
    static_cast<void>(window->view->ExecuteScript(text.c_str(), ignored.Get()));
}

}  // namespace velmora::shell::win
