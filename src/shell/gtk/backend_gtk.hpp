// GTK 3 + WebKitGTK backend of the shell: the pieces its files share.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/gobject.hpp"

namespace velmora::shell::gtk {

class GtkBackend;

struct Window {
    GtkBackend* backend = nullptr;
    WindowSetup setup;
    GtkWidget* widget = nullptr;     // held by GTK's list of toplevels until destroyed
    WebKitWebView* view = nullptr;   // held by the widget once added
    Owned<WebKitWebView> lone_view;  // a view not yet added to its widget
    Owned<WebKitUserContentManager> content;
    // The view's last button press, which a drag must start from.
    bool has_press = false;
    guint press_button = 0;
    gint press_x = 0;
    gint press_y = 0;
    guint32 press_time = 0;
    GdkWindowState state = static_cast<GdkWindowState>(0);
    // The resize band the pointer is over, whose cursor the view shows.
    std::optional<GdkWindowEdge> band;
    // Tasks waiting for the window's first frame, and the timer that stops them waiting.
    bool drawn = false;
    std::vector<std::function<void()>> first_frame_tasks;
    guint first_frame_timer = 0;
};

class GtkBackend final : public Backend {
public:
    GtkBackend() = default;
    ~GtkBackend() override;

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

    Host& host() { return *host_; }
    WebKitWebContext* context() { return context_.get(); }
    WebKitSettings* view_settings() { return view_settings_.get(); }
    bool automation() const { return automation_; }
    std::list<Window>& windows() { return windows_; }
    Window* find(std::string_view label);
    // Drops the entry of a destroyed widget and tells the host.
    void forget(GtkWidget* widget);
    // Hands the window's waiting first-frame tasks to the loop (drops them once the host is gone).
    void release_first_frame_tasks(Window& window);

private:
    Host* host_ = nullptr;
    Owned<WebKitWebContext> context_;
    Owned<WebKitSettings> view_settings_;
    Owned<GMainLoop, g_main_loop_unref> loop_;
    std::list<Window> windows_;  // creation order; UI thread only
    bool automation_ = false;
};

// window.cpp: whether the window is blended over the desktop, which takes a compositor.
bool see_through(const WindowSetup& setup);
// window.cpp: the resize band of a frameless window at (x, y) of its width × height, if
// any: `band` px along each edge, corners twice as long; and its pointer shape's name.
std::optional<GdkWindowEdge> resize_band_at(double x, double y, int width, int height, int band);
const char* resize_cursor_name(GdkWindowEdge edge);
// webview.cpp: the window's view with its bridge, navigation rules and dialogs.
Result<void> make_view(Window& window, std::string_view bridge_script);
// scheme.cpp: answers requests of the application scheme.
void register_app_scheme(GtkBackend& backend);
// dialogs.cpp: the page's alerts in the launcher's own dialog, in the dark look, which is
// taken up the first time it is needed (it costs a reload of the GTK theme).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);
void prefer_dark_look();
GtkWidget* make_alert(GtkWindow* parent, const char* message);
// icons.cpp: the program's icon in every size, for all its windows.
void set_default_icons();

}  // namespace velmora::shell::gtk
