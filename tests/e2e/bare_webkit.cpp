// The yardstick for the launcher's start-up: the least a WebKitGTK program does to show the
// same two windows. An undecorated, centred 400x400 window with a static coloured page,
// shown at once; once its page has loaded, a 1100x720 window with another one. Default
// WebKit settings throughout. Ends when the last window is closed.
//   velmora-bare-webkit [--sandbox]
// --sandbox runs its web processes in WebKit's sandbox, as the launcher's run: the same
// yardstick with the same protection.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* splash_page =
    "<!doctype html><html><body style=\"margin:0;height:100vh;background:#3080ff\"></body></html>";
constexpr const char* main_page =
    "<!doctype html><html><body style=\"margin:0;height:100vh;background:#121212;color:#fff\">"
    "<h1 style=\"margin:40px\">Mes Jeux</h1></body></html>";

int open_windows = 0;

void on_destroy(GtkWidget*, gpointer) {
    if (--open_windows == 0) gtk_main_quit();
}

GtkWidget* open_window(int width, int height, bool decorated, const char* page) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), decorated);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    ++open_windows;
    gtk_widget_show_all(window);
    return window;
}

void on_first_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_loaded), nullptr);
    open_window(1100, 720, false, main_page);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc > 1 && g_strcmp0(argv[1], "--sandbox") == 0) {
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    }
    GtkWidget* splash = open_window(400, 400, false, splash_page);
    g_signal_connect(gtk_bin_get_child(GTK_BIN(splash)), "load-changed", G_CALLBACK(on_first_loaded), nullptr);
    gtk_main();
    return 0;
}
