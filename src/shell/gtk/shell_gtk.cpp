// GTK 3 + WebKitGTK backend of the shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/event_queue.hpp"
#include "shell/policy.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

constexpr guint frame_interval_ms = 16;

struct Window {
    WindowSetup setup;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The view's last button press, which a drag must start from.
    bool has_press = false;
    guint press_button = 0;
    gint press_x = 0;
    gint press_y = 0;
    guint32 press_time = 0;
    GdkWindowState state = static_cast<GdkWindowState>(0);
};

struct Shell {
    const AppConfig* config = nullptr;
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::list<Window> windows;  // creation order; touched on the GTK thread only
    bool automation = false;
};

Shell* current = nullptr;  // the running shell, GTK thread only

Window* find_window(std::string_view label) {
    if (current == nullptr) return nullptr;
    for (Window& window : current->windows) {
        if (window.setup.label == label) return &window;
    }
    return nullptr;
}

// ---- events -------------------------------------------------------------------------

gboolean flush_events(gpointer);

class QueueSink final : public EventSink {
public:
    Result<void> emit(std::string_view name, std::string payload_json) override {
        auto first = queue_.push(name, payload_json);
        if (!first) return first.error();
        // One flush per frame: the first event of a batch schedules it.
        if (*first) g_timeout_add(frame_interval_ms, flush_events, nullptr);
        return {};
    }
    EventQueue& queue() { return queue_; }

private:
    EventQueue queue_;
};

QueueSink& queue_sink() {
    static QueueSink* sink = new QueueSink;  // outlives every task; never destroyed
    return *sink;
}

gboolean flush_events(gpointer) {
    const std::string batch = queue_sink().queue().take_batch();
    if (batch.empty() || current == nullptr) return G_SOURCE_REMOVE;
    const std::string script = EventQueue::delivery_script(batch);
    for (Window& window : current->windows) {
        const char* uri = webkit_web_view_get_uri(window.view);
        if (uri == nullptr || !is_app_url(uri)) continue;
        webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

// ---- replies to page calls ----------------------------------------------------------

// A call waiting for its answer. Finished on the GTK thread, with a value built in the
// message's own script context.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
};

gboolean finish_reply(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    // Events a command sent before it answered reach the page before its answer.
    flush_events(nullptr);
    JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    return G_SOURCE_REMOVE;
}

// Answers from any thread; the answer is delivered by the GTK loop.
void answer(PendingReply* pending, std::string text) {
    pending->text = std::move(text);
    g_idle_add(finish_reply, pending);
}

// ---- window operations --------------------------------------------------------------

nlohmann::json size_json(int width, int height, int scale) {
    return {{"width", width * scale}, {"height", height * scale}};
}

nlohmann::json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

Result<nlohmann::json> read_property(Window& window, std::string_view property) {
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    const int scale = gtk_widget_get_scale_factor(window.widget);
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    const auto has_state = [&](GdkWindowState flag) { return (window.state & flag) != 0; };

    if (property == "title") return nlohmann::json(gtk_window_get_title(gtk_window));
    if (property == "theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return nlohmann::json(dark ? "dark" : "light");
    }
    if (property == "scaleFactor") return nlohmann::json(scale);
    if (property == "innerSize" || property == "outerSize") {
        if (property == "outerSize" && gdk_window != nullptr && gtk_widget_get_realized(window.widget)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk_window, &frame);
            return size_json(frame.width, frame.height, scale);
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(gtk_window, &width, &height);
        return size_json(width, height, scale);
    }
    if (property == "innerPosition" || property == "outerPosition") {
        int x = 0;
        int y = 0;
        if (gdk_window != nullptr && gtk_widget_get_realized(window.widget)) {
            if (property == "outerPosition") {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk_window, &frame);
                x = frame.x;
                y = frame.y;
            } else {
                gdk_window_get_origin(gdk_window, &x, &y);
            }
        } else {
            gtk_window_get_position(gtk_window, &x, &y);
        }
        return position_json(x, y, scale);
    }
    if (property == "isAlwaysOnTop")
        return nlohmann::json(window.setup.keep_above || has_state(GDK_WINDOW_STATE_ABOVE));
    if (property == "isClosable") return nlohmann::json(static_cast<bool>(gtk_window_get_deletable(gtk_window)));
    if (property == "isDecorated") return nlohmann::json(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
    if (property == "isEnabled") return nlohmann::json(static_cast<bool>(gtk_widget_get_sensitive(window.widget)));
    if (property == "isFocused") return nlohmann::json(static_cast<bool>(gtk_window_has_toplevel_focus(gtk_window)));
    if (property == "isFullscreen") return nlohmann::json(has_state(GDK_WINDOW_STATE_FULLSCREEN));
    if (property == "isMaximizable" || property == "isResizable") {
        return nlohmann::json(static_cast<bool>(gtk_window_get_resizable(gtk_window)));
    }
    if (property == "isMaximized") return nlohmann::json(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
    if (property == "isMinimizable") return nlohmann::json(true);
    if (property == "isMinimized") return nlohmann::json(has_state(GDK_WINDOW_STATE_ICONIFIED));
    if (property == "isVisible") return nlohmann::json(static_cast<bool>(gtk_widget_get_visible(window.widget)));
    return fail("window property `" + std::string(property) + "` cannot be read");
}

gboolean destroy_window(gpointer data) {
    gtk_widget_destroy(GTK_WIDGET(data));
    g_object_unref(data);
    return G_SOURCE_REMOVE;
}

// Runs one allowed window operation. `close` is answered first and done right after, so
// a page may close its own window.
void window_operation(const WindowRequest& request, PendingReply* pending) {
    if (request.op == WindowOp::list) {
        nlohmann::json list = nlohmann::json::array();
        for (const Window& window : current->windows) list.push_back({{"label", window.setup.label}});
        answer(pending, reply_ok(list));
        return;
    }
    Window* window = find_window(request.label);
    if (window == nullptr) {
        answer(pending, reply_error("window `" + request.label + "` not found"));
        return;
    }
    GtkWindow* gtk_window = GTK_WINDOW(window->widget);
    switch (request.op) {
        case WindowOp::show:
            gtk_widget_show(window->widget);
            gtk_window_present(gtk_window);
            break;
        case WindowOp::close:
            answer(pending, reply_ok(nullptr));
            g_idle_add(destroy_window, g_object_ref(window->widget));
            return;
        case WindowOp::minimize:
            gtk_window_iconify(gtk_window);
            break;
        case WindowOp::set_focus:
            gtk_window_present(gtk_window);
            break;
        case WindowOp::start_dragging:
            if (!window->has_press) {
                answer(pending, reply_error("no pointer press to move the window from"));
                return;
            }
            gtk_window_begin_move_drag(gtk_window, static_cast<gint>(window->press_button), window->press_x,
                                       window->press_y, window->press_time);
            break;
        case WindowOp::toggle_maximize:
            if (gtk_window_is_maximized(gtk_window)) {
                gtk_window_unmaximize(gtk_window);
            } else {
                gtk_window_maximize(gtk_window);
            }
            break;
        case WindowOp::get: {
            auto value = read_property(*window, request.property);
            answer(pending, value ? reply_ok(*value) : reply_error(value.error().text));
            return;
        }
        case WindowOp::list:
            break;
    }
    answer(pending, reply_ok(nullptr));
}

// ---- page calls ---------------------------------------------------------------------

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* pending = new PendingReply{
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), {}};
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr || !is_app_url(uri)) {
        answer(pending, reply_error("calls are allowed from the launcher's own pages only"));
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        answer(pending, reply_error("bridge message is not a text"));
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto request = parse_request(text);
    g_free(text);
    if (!request) {
        answer(pending, reply_error(request.error().text));
        return TRUE;
    }
    if (auto* window_request = std::get_if<WindowRequest>(&*request)) {
        window_operation(*window_request, pending);
        return TRUE;
    }
    auto& invoke = std::get<InvokeRequest>(*request);
    const auto outcome =
        current->config->commands(invoke.command, invoke.args, [pending](Result<nlohmann::json> result) {
            answer(pending, result ? reply_ok(*result) : reply_error(result.error().text));
        });
    if (outcome == commands::Dispatch::not_found)
        answer(pending, reply_error(commands::command_not_found_text(invoke.command)));
    return TRUE;
}

// ---- navigation and requests --------------------------------------------------------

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

void on_alert_answered(GtkDialog* box, gint, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

// The page's alerts in the launcher's own dress: its name as the title and an "OK"
// button, instead of the engine's dialog titled with the page's address. Sessions driven
// by WebDriver keep the engine's dialog, which the driver answers.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT ||
        webkit_web_view_is_controlled_by_automation(view)) {
        return FALSE;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box =
        gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(settings::product_name).c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // Answered later: the page waits for the dialog without the loop being nested.
    g_signal_connect(box, "response", G_CALLBACK(on_alert_answered), webkit_script_dialog_ref(dialog));
    gtk_widget_show(box);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return settings::test_build ? FALSE : TRUE;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_app_url(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto response = respond(embedded_assets(), webkit_uri_scheme_request_get_path(request));
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, response.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = response->body.size();
    GBytes* bytes = g_bytes_new(response->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer_response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(answer_response, static_cast<guint>(response->status), nullptr);
    // Content-Type goes into the headers: setting headers replaces what set_content_type set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!response->content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer_response, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer_response);
    g_object_unref(answer_response);
    g_object_unref(stream);
}

// ---- windows ------------------------------------------------------------------------

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->has_press = true;
    window->press_button = event->button;
    window->press_x = static_cast<gint>(event->x_root);
    window->press_y = static_cast<gint>(event->y_root);
    window->press_time = event->time;
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
}

void on_window_destroyed(GtkWidget* widget, gpointer) {
    if (current == nullptr) return;
    for (auto it = current->windows.begin(); it != current->windows.end(); ++it) {
        if (it->widget != widget) continue;
        g_signal_handlers_disconnect_by_data(it->content, &*it);
        g_object_unref(it->content);
        current->windows.erase(it);
        break;
    }
    // A hidden window still counts as open; the loop ends with the last one.
    if (current->windows.empty()) g_main_loop_quit(current->loop);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    if (current == nullptr || current->windows.empty()) return nullptr;
    return current->windows.front().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(settings::product_name).c_str());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

Result<void> make_window(Shell& shell, const WindowSetup& setup, WebKitSettings* view_settings) {
    Window& window = shell.windows.emplace_back();
    window.setup = setup;

    window.content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window.content, "velmora", nullptr)) {
        return fail("cannot register the page bridge of window `" + setup.label + "`");
    }
    g_signal_connect(window.content, "script-message-with-reply-received::velmora", G_CALLBACK(on_message), &window);
    const std::string script = bridge_script(setup.label, shell.config->install_root, shell.config->studio_origin);
    const std::string allowed = std::string(app_origin) + "/*";
    const char* const allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(window.content, user_script);
    webkit_user_script_unref(user_script);

    // Later windows share the first one's web process.
    WebKitWebView* related = shell.windows.size() > 1 ? shell.windows.front().view : nullptr;
    GObject* object = related != nullptr
                          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  window.content, "settings", view_settings,
                                                  "is-controlled-by-automation", shell.automation, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                                  "user-content-manager", window.content, "settings", view_settings,
                                                  "is-controlled-by-automation", shell.automation, nullptr));
    if (object == nullptr) return fail("cannot create the webview of window `" + setup.label + "`");
    window.view = WEBKIT_WEB_VIEW(object);

    window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window.widget == nullptr) return fail("cannot create window `" + setup.label + "`");
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    gtk_window_set_title(gtk_window, setup.title.c_str());
    gtk_window_set_default_size(gtk_window, setup.width, setup.height);
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(gtk_window, setup.decorated);
    gtk_window_set_keep_above(gtk_window, setup.keep_above);
    gtk_window_set_role(gtk_window, setup.label.c_str());
    if (setup.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window.widget);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window.widget, visual);
        gtk_widget_set_app_paintable(window.widget, TRUE);
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(window.view, &clear);
    }

    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(window.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
    g_signal_connect(window.widget, "window-state-event", G_CALLBACK(on_window_state), &window);
    g_signal_connect(window.widget, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

    gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
    gtk_widget_show(GTK_WIDGET(window.view));
    webkit_web_view_load_uri(window.view, app_url(setup.page).c_str());
    if (setup.visible) gtk_widget_show(window.widget);
    return {};
}

void set_icons() {
    GList* icons = nullptr;
    for (const EmbeddedAsset& asset : icon_assets()) {
        auto png = unpack(asset);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

EventSink& event_sink() { return queue_sink(); }

Result<void> run(const AppConfig& config) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(std::string(settings::product_name).c_str());
    set_icons();

    Shell shell;
    shell.config = &config;
    shell.automation = settings::test_build && g_strcmp0(std::getenv("VELMORA_AUTOMATION"), "1") == 0;
    shell.context = webkit_web_context_new();
    if (shell.context == nullptr) return fail("cannot create the web context");
    webkit_web_context_set_sandbox_enabled(shell.context, TRUE);
    webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(shell.context, std::string(app_scheme).c_str(), on_app_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitSettings* view_settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(view_settings, settings::test_build);
    webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);

    shell.loop = g_main_loop_new(nullptr, FALSE);
    current = &shell;
    Result<void> outcome;
    for (const WindowSetup& setup : config.windows) {
        outcome = make_window(shell, setup, view_settings);
        if (!outcome) break;
    }
    g_object_unref(view_settings);
    if (outcome && !shell.windows.empty()) g_main_loop_run(shell.loop);

    // Windows left over after a failed start are taken down without a flash.
    while (!shell.windows.empty()) {
        Window& window = shell.windows.front();
        if (window.widget != nullptr) {
            gtk_widget_destroy(window.widget);  // erases the entry
        } else {
            if (window.view != nullptr) g_object_unref(g_object_ref_sink(window.view));
            g_signal_handlers_disconnect_by_data(window.content, &window);
            g_object_unref(window.content);
            shell.windows.pop_front();
        }
    }
    current = nullptr;
    g_main_loop_unref(shell.loop);
    g_object_unref(shell.context);
    return outcome;
}

}  // namespace velmora::shell
