// Top-level windows: creation from a WindowSetup, the acting primitives and the readable
// properties.
#include <string>
#include <utility>

#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {
namespace {

// What a transparent window shows where its page is transparent when no compositor blends
// it over the desktop: the pages' own background colour rather than black. The window is
// dressed in it too, so its first frame, drawn before the page has painted, is no other.
constexpr GdkRGBA uncomposited_background = {0x12 / 255.0, 0x12 / 255.0, 0x12 / 255.0, 1.0};

// How long tasks wait for a window's first frame before they run anyway.
constexpr guint first_frame_patience_ms = 1000;

nlohmann::json size_json(int width, int height, int scale) {
    return {{"width", width * scale}, {"height", height * scale}};
}

nlohmann::json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

Error no_window(std::string_view label) { return fail("window `" + std::string(label) + "` not found"); }

// Wide enough to find with a mouse, narrow enough to leave the page's frame its clicks.
constexpr int resize_band_px = 6;

// The band under the pointer of a window that has them, when the window can be resized
// (not maximized, full screen or minimized).
std::optional<GdkWindowEdge> band_under(const Window& window, GtkWidget* view, double x, double y) {
    constexpr auto fixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
    if (!window.setup.resize_bands || (window.state & fixed) != 0) return std::nullopt;
    return resize_band_at(x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view),
                          resize_band_px);
}

// Shows the band's pointer shape over the view, or gives the page its own back.
void show_band(Window& window, GtkWidget* view, std::optional<GdkWindowEdge> band) {
    if (band == window.band) return;
    window.band = band;
    GdkWindow* gdk_window = gtk_widget_get_window(view);
    if (gdk_window == nullptr) return;
    Owned<GdkCursor> cursor;
    if (band) cursor.reset(gdk_cursor_new_from_name(gtk_widget_get_display(view), resize_cursor_name(*band)));
    gdk_window_set_cursor(gdk_window, cursor.get());
}

// Runs before the page sees the motion: over a band the pointer is the window's.
gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const std::optional<GdkWindowEdge> band = band_under(*window, view, event->x, event->y);
    show_band(*window, view, band);
    return band ? TRUE : FALSE;
}

gboolean on_leave(GtkWidget* view, GdkEventCrossing*, gpointer data) {
    show_band(*static_cast<Window*>(data), view, std::nullopt);
    return FALSE;
}

gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        if (const auto band = band_under(*window, view, event->x, event->y)) {
            // The window manager's own resize, as a system frame's edge would start it.
            gtk_window_begin_resize_drag(GTK_WINDOW(window->widget), *band, static_cast<gint>(event->button),
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
            return TRUE;
        }
    }
    window->has_press = true;
    window->press_button = event->button;
    window->press_x = static_cast<gint>(event->x_root);
    window->press_y = static_cast<gint>(event->y_root);
    window->press_time = event->time;
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->has_press && event->button == window->press_button) window->has_press = false;
    return FALSE;
}

// Whether `button` is down right now, as the display server has it: a press may have
// ended after the page asked to move the window and before the request got here.
bool button_held(GtkWidget* widget, guint button) {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr || button < 1 || button > 5) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    if (pointer == nullptr) return false;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
}

void on_window_destroyed(GtkWidget* widget, gpointer data) { static_cast<GtkBackend*>(data)->forget(widget); }

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), data);
    window->drawn = true;
    window->backend->release_first_frame_tasks(*window);
    return FALSE;
}

gboolean on_first_frame_overdue(gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->first_frame_timer = 0;
    window->backend->release_first_frame_tasks(*window);
    return G_SOURCE_REMOVE;
}

// A window shown after being hidden was seen, on a loaded machine, to keep what its page
// had painted while hidden off the screen for good: only parts the page painted again
// later appeared. A change of the view's background colour has the whole page painted
// again; the colour is set back at once, so nothing but that repaint shows.
void repaint_whole_page(WebKitWebView* view) {
    GdkRGBA colour;
    webkit_web_view_get_background_color(view, &colour);
    GdkRGBA nudged = colour;
    nudged.blue = colour.blue >= 0.5 ? colour.blue - 1 / 255.0 : colour.blue + 1 / 255.0;
    webkit_web_view_set_background_color(view, &nudged);
    webkit_web_view_set_background_color(view, &colour);
}

gboolean on_first_draw_after_show(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw_after_show), data);
    repaint_whole_page(window->view);
    return FALSE;
}

void dress_uncomposited(GtkWidget* widget) {
    Owned<char, g_free> colour(gdk_rgba_to_string(&uncomposited_background));
    const std::string css = std::string("* { background-color: ") + colour.get() + "; }";
    Owned<GtkCssProvider> style(gtk_css_provider_new());
    if (!gtk_css_provider_load_from_data(style.get(), css.c_str(), -1, nullptr)) return;
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(style.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

std::optional<GdkWindowEdge> resize_band_at(double x, double y, int width, int height, int band) {
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const int corner = 2 * band;
    const bool left = x < band;
    const bool right = x >= width - band;
    const bool top = y < band;
    const bool bottom = y >= height - band;
    if (!left && !right && !top && !bottom) return std::nullopt;
    // A corner takes `corner` px of both edges that meet there.
    const bool near_left = x < corner;
    const bool near_right = x >= width - corner;
    const bool near_top = y < corner;
    const bool near_bottom = y >= height - corner;
    if ((top || left) && near_top && near_left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top || right) && near_top && near_right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom || left) && near_bottom && near_left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom || right) && near_bottom && near_right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

const char* resize_cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        case GDK_WINDOW_EDGE_EAST:
            return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
    }
    return "default";
}

bool see_through(const WindowSetup& setup) {
    GdkScreen* screen = gdk_screen_get_default();
    return setup.transparent && screen != nullptr && gdk_screen_is_composited(screen) &&
           gdk_screen_get_rgba_visual(screen) != nullptr;
}

Result<void> GtkBackend::create_window(const WindowSetup& setup, std::string_view bridge_script) {
    Window& window = windows_.emplace_back();
    window.backend = this;
    window.setup = setup;
    if (auto made = make_view(window, bridge_script); !made) return made;

    window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window.widget == nullptr) return fail("cannot create window `" + setup.label + "`");
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    gtk_window_set_title(gtk_window, setup.title.c_str());
    gtk_window_set_default_size(gtk_window, setup.width, setup.height);
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(gtk_window, setup.decorated);
    gtk_window_set_keep_above(gtk_window, setup.keep_above);
    gtk_window_set_role(gtk_window, setup.label.c_str());
    if (see_through(setup)) {
        gtk_widget_set_visual(window.widget, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window.widget)));
        gtk_widget_set_app_paintable(window.widget, TRUE);
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(window.view, &clear);
    } else if (setup.transparent) {
        webkit_web_view_set_background_color(window.view, &uncomposited_background);
        dress_uncomposited(window.widget);
    }

    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
    if (setup.resize_bands) {
        gtk_widget_add_events(GTK_WIDGET(window.view), GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
        g_signal_connect(window.view, "motion-notify-event", G_CALLBACK(on_motion), &window);
        g_signal_connect(window.view, "leave-notify-event", G_CALLBACK(on_leave), &window);
    }
    g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_button_release), &window);
    g_signal_connect(window.widget, "window-state-event", G_CALLBACK(on_window_state), &window);
    g_signal_connect(window.widget, "destroy", G_CALLBACK(on_window_destroyed), this);
    g_signal_connect(window.widget, "draw", G_CALLBACK(on_first_draw), &window);

    gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
    window.lone_view.reset();  // the widget holds the view from here on
    gtk_widget_show(GTK_WIDGET(window.view));
    webkit_web_view_load_uri(window.view, app_url(setup.page).c_str());
    if (setup.visible) gtk_widget_show(window.widget);
    return {};
}

// Run from the loop, after the frame being drawn has gone to the display.
void GtkBackend::after_first_frame(std::string_view label, std::function<void()> task) {
    Window* window = find(label);
    if (window == nullptr || window->drawn) {
        post(std::move(task), {});
        return;
    }
    window->first_frame_tasks.push_back(std::move(task));
    if (window->first_frame_timer == 0)
        window->first_frame_timer = g_timeout_add(first_frame_patience_ms, on_first_frame_overdue, window);
}

void GtkBackend::release_first_frame_tasks(Window& window) {
    if (window.first_frame_timer != 0) {
        g_source_remove(window.first_frame_timer);
        window.first_frame_timer = 0;
    }
    std::vector<std::function<void()>> tasks = std::exchange(window.first_frame_tasks, {});
    if (host_ == nullptr) return;  // the backend is going: nothing runs any more
    for (auto& task : tasks) post(std::move(task), {});
}

Result<void> GtkBackend::show(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    // Once on the screen, a window that was hidden gets its page painted whole.
    if (!gtk_widget_get_visible(window->widget)) {
        g_signal_handlers_disconnect_by_func(window->widget, reinterpret_cast<gpointer>(on_first_draw_after_show),
                                             window);
        g_signal_connect(window->widget, "draw", G_CALLBACK(on_first_draw_after_show), window);
    }
    gtk_widget_show(window->widget);
    gtk_window_present(GTK_WINDOW(window->widget));
    return {};
}

Result<void> GtkBackend::hide(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_widget_hide(window->widget);
    return {};
}

Result<void> GtkBackend::close(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_widget_destroy(window->widget);
    return {};
}

Result<void> GtkBackend::minimize(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_window_iconify(GTK_WINDOW(window->widget));
    return {};
}

Result<void> GtkBackend::set_maximized(std::string_view label, bool maximized) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    if (maximized) {
        gtk_window_maximize(GTK_WINDOW(window->widget));
    } else {
        gtk_window_unmaximize(GTK_WINDOW(window->widget));
    }
    return {};
}

Result<void> GtkBackend::focus(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_window_present(GTK_WINDOW(window->widget));
    return {};
}

Result<void> GtkBackend::drag(std::string_view label) {
    Window* window = find(label);
    if (window == nullptr) return no_window(label);
    // Only a press still held may start a move: the window manager would otherwise keep
    // the window on the pointer until the next click.
    if (!window->has_press || !button_held(window->widget, window->press_button)) {
        window->has_press = false;
        return fail("no pointer press to move the window from");
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window->widget), static_cast<gint>(window->press_button), window->press_x,
                               window->press_y, window->press_time);
    return {};
}

Result<nlohmann::json> GtkBackend::read(std::string_view label, WindowProperty property) {
    Window* found = find(label);
    if (found == nullptr) return no_window(label);
    Window& window = *found;
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    const int scale = gtk_widget_get_scale_factor(window.widget);
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    const bool realized = gdk_window != nullptr && gtk_widget_get_realized(window.widget);
    const auto has_state = [&](GdkWindowState flag) { return (window.state & flag) != 0; };

    switch (property) {
        case WindowProperty::title:
            return nlohmann::json(gtk_window_get_title(gtk_window));
        case WindowProperty::theme: {
            prefer_dark_look();  // the look the launcher's own surfaces take whenever they are drawn
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            return nlohmann::json(dark ? "dark" : "light");
        }
        case WindowProperty::scale_factor:
            return nlohmann::json(scale);
        case WindowProperty::outer_size:
            if (realized) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk_window, &frame);
                return size_json(frame.width, frame.height, scale);
            }
            [[fallthrough]];
        case WindowProperty::inner_size: {
            int width = 0;
            int height = 0;
            gtk_window_get_size(gtk_window, &width, &height);
            return size_json(width, height, scale);
        }
        case WindowProperty::inner_position:
        case WindowProperty::outer_position: {
            int x = 0;
            int y = 0;
            if (!realized) {
                gtk_window_get_position(gtk_window, &x, &y);
            } else if (property == WindowProperty::outer_position) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk_window, &frame);
                x = frame.x;
                y = frame.y;
            } else {
                gdk_window_get_origin(gdk_window, &x, &y);
            }
            return position_json(x, y, scale);
        }
        case WindowProperty::is_always_on_top:
            return nlohmann::json(window.setup.keep_above || has_state(GDK_WINDOW_STATE_ABOVE));
        case WindowProperty::is_closable:
            return nlohmann::json(static_cast<bool>(gtk_window_get_deletable(gtk_window)));
        case WindowProperty::is_decorated:
            return nlohmann::json(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
        case WindowProperty::is_enabled:
            return nlohmann::json(static_cast<bool>(gtk_widget_get_sensitive(window.widget)));
        case WindowProperty::is_focused:
            return nlohmann::json(static_cast<bool>(gtk_window_has_toplevel_focus(gtk_window)));
        case WindowProperty::is_fullscreen:
            return nlohmann::json(has_state(GDK_WINDOW_STATE_FULLSCREEN));
        case WindowProperty::is_maximizable:
        case WindowProperty::is_resizable:
            return nlohmann::json(static_cast<bool>(gtk_window_get_resizable(gtk_window)));
        case WindowProperty::is_maximized:
            return nlohmann::json(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
        case WindowProperty::is_minimizable:
            return nlohmann::json(true);
        case WindowProperty::is_minimized:
            return nlohmann::json(has_state(GDK_WINDOW_STATE_ICONIFIED));
        case WindowProperty::is_visible:
            return nlohmann::json(static_cast<bool>(gtk_widget_get_visible(window.widget)));
    }
    return fail("window property cannot be read");
}

}  // namespace velmora::shell::gtk
