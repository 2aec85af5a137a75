// The web view of a window: the bridge's transport, the injected script, navigation
// rules, and script evaluation.
#include <string>

#include "core/settings.hpp"
#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {
namespace {

constexpr const char* message_handler = "velmora";

// Hands the reply text back as a string of the message's own script context.
PageReply reply_to(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto held_reply = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
                                                                webkit_script_message_reply_unref);
    auto held_context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(context)), g_object_unref);
    return [held_reply, held_context](const std::string& text) {
        Owned<JSCValue> value(jsc_value_new_string(held_context.get(), text.c_str()));
        webkit_script_message_reply_return_value(held_reply.get(), value.get());
    };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(window->view);
    PageReply answer = reply_to(reply, jsc_value_get_context(message));
    if (!jsc_value_is_string(message)) {
        window->backend->host().page_message(window->setup.label, uri == nullptr ? "" : uri, std::nullopt,
                                             std::move(answer));
        return TRUE;
    }
    Owned<char, g_free> text(jsc_value_to_string(message));
    window->backend->host().page_message(window->setup.label, uri == nullptr ? "" : uri, std::string_view(text.get()),
                                         std::move(answer));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Pages of the app origin only, in every frame: links elsewhere are not followed.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && is_app_url(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);  // no downloads
                return TRUE;
            }
            return FALSE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page draws its own menus; the engine's (reload, inspect) only for a driven session.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return webkit_web_view_is_controlled_by_automation(view) ? FALSE : TRUE;
}

}  // namespace

std::string_view GtkBackend::transport() const {
    return "const handler = window.webkit.messageHandlers.velmora; const post = handler.postMessage.bind(handler);";
}

Result<void> make_view(Window& window, std::string_view bridge_script) {
    GtkBackend& backend = *window.backend;
    const WindowSetup& setup = window.setup;
    window.content.reset(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(), message_handler,
                                                                                nullptr)) {
        return fail("cannot register the page bridge of window `" + setup.label + "`");
    }
    g_signal_connect(window.content.get(), "script-message-with-reply-received::velmora", G_CALLBACK(on_message),
                     &window);
    const std::string script(bridge_script);
    const std::string allowed = std::string(app_origin) + "/*";
    const char* const allow_list[] = {allowed.c_str(), nullptr};
    Owned<WebKitUserScript, webkit_user_script_unref> user_script(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(window.content.get(), user_script.get());

    // Software drawing keeps a transparent page's earlier frames where it paints nothing
    // new, so a page animated over the desktop is drawn by the GPU compositor, which clears
    // every frame. That costs its web process some 50 MB, so only such a window pays it.
    WebKitSettings* settings = backend.view_settings();
    Owned<WebKitSettings> composited;
    if (setup.animated_transparency && see_through(setup)) {
        composited.reset(webkit_settings_new());
        webkit_settings_set_enable_developer_extras(composited.get(),
                                                    webkit_settings_get_enable_developer_extras(settings));
        webkit_settings_set_enable_back_forward_navigation_gestures(composited.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(composited.get(), FALSE);
        webkit_settings_set_hardware_acceleration_policy(composited.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        settings = composited.get();
    }
    // Each window has a web process of its own: the library page's start-up does not hold
    // back the splash's first frame, and the splash's process ends with its window.
    GObject* object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                            "user-content-manager", window.content.get(), "settings", settings,
                                            "is-controlled-by-automation", backend.automation(), nullptr));
    if (object == nullptr) return fail("cannot create the webview of window `" + setup.label + "`");
    window.lone_view = adopt_sunk(WEBKIT_WEB_VIEW(object));
    window.view = window.lone_view.get();

    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(window.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    return {};
}

std::string GtkBackend::page_url(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return {};
    const char* uri = webkit_web_view_get_uri(window->view);
    return uri == nullptr ? std::string() : std::string(uri);
}

void GtkBackend::evaluate(std::string_view label, const std::string& script) {
    Window* window = find(label);
    if (window == nullptr) return;
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmora::shell::gtk
