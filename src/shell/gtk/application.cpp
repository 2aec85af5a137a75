// The GTK application: display, program name, web context, the UI thread's task queue and
// its event loop.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell {

std::unique_ptr<Backend> make_backend() { return std::make_unique<gtk::GtkBackend>(); }

namespace gtk {
namespace {

gboolean run_task(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto& windows = static_cast<GtkBackend*>(data)->windows();
    return windows.empty() ? nullptr : windows.front().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), std::string(settings::product_name).c_str());
    webkit_application_info_set_version(info.get(), settings::product_version_major, settings::product_version_minor,
                                        settings::product_version_patch);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

GtkBackend::~GtkBackend() {
    host_ = nullptr;  // the host may already be gone; it needs no word of this
    // Windows left over after a failed start are taken down without a flash.
    while (!windows_.empty()) {
        Window& window = windows_.front();
        if (window.widget != nullptr) {
            gtk_widget_destroy(window.widget);  // forget() erases the entry
        } else {
            windows_.pop_front();
        }
    }
}

Result<void> GtkBackend::start(Host& host) {
    host_ = &host;
    g_set_prgname("velmora-launcher");  // window class, matching the .desktop entry
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(std::string(settings::product_name).c_str());
    set_default_icons();

    automation_ = settings::test_build && g_strcmp0(std::getenv("VELMORA_AUTOMATION"), "1") == 0;
    context_.reset(webkit_web_context_new());
    if (!context_) return fail("cannot create the web context");
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    // The web browser's model keeps responses on disk (the document models do not), so the
    // covers the studio lets be kept still show in the library of a start without the studio.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_WEB_BROWSER);
    register_app_scheme(*this);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    view_settings_.reset(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(view_settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(view_settings_.get(), settings::test_build);
    webkit_settings_set_enable_back_forward_navigation_gestures(view_settings_.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings_.get(), FALSE);

    loop_.reset(g_main_loop_new(nullptr, FALSE));
    return {};
}

void GtkBackend::post(std::function<void()> task, std::chrono::milliseconds delay) {
    auto* held = new std::function<void()>(std::move(task));
    if (delay.count() > 0) {
        g_timeout_add(static_cast<guint>(delay.count()), run_task, held);
    } else {
        g_idle_add(run_task, held);
    }
}

void GtkBackend::run() {
    if (!windows_.empty()) g_main_loop_run(loop_.get());
}

void GtkBackend::quit() {
    if (loop_) g_main_loop_quit(loop_.get());
}

Window* GtkBackend::find(std::string_view label) {
    for (Window& window : windows_) {
        if (window.setup.label == label) return &window;
    }
    return nullptr;
}

void GtkBackend::forget(GtkWidget* widget) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->widget != widget) continue;
        g_signal_handlers_disconnect_by_data(it->content.get(), &*it);
        release_first_frame_tasks(*it);
        const std::string label = it->setup.label;
        windows_.erase(it);
        if (host_ != nullptr) host_->window_closed(label);
        return;
    }
}

}  // namespace gtk
}  // namespace velmora::shell
