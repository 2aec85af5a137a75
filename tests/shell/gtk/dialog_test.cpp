// The launcher's own alert dialog, built and drawn by the GTK backend on the test
// command's X display: its words and its look.
#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {
namespace {

// The weights add up to 1, so the result runs from 0 for black to 1 for white, with green counting
// most.
double luminance(const GdkRGBA& colour) { return 0.2126 * colour.red + 0.7152 * colour.green + 0.0722 * colour.blue; }

// The drawn pixel at (x, y) of `widget`.
GdkRGBA pixel(GtkWidget* widget, int x, int y) {
    // The caller keeps x and y inside the allocated size; the byte arithmetic below relies on it.
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    // Drawing into memory rather than reading the screen keeps other windows out of the result.
    Owned<cairo_surface_t, cairo_surface_destroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    Owned<cairo_t, cairo_destroy> cr(cairo_create(surface.get()));
    gtk_widget_draw(widget, cr.get());
    // Cairo may hold drawing back, so the bytes are read only after a flush.
    cairo_surface_flush(surface.get());
    const unsigned char* row =
        cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
    // ARGB32 is a native 32-bit word of 4 bytes per pixel, so on a little-endian machine the bytes
    // run blue, green, red, alpha.
    const unsigned char* bgra = row + 4 * x;
    return GdkRGBA{bgra[2] / 255.0, bgra[1] / 255.0, bgra[0] / 255.0, bgra[3] / 255.0};
}

TEST(AlertDialog, KeepsItsWordsInTheLaunchersDarkLookWithRoomAroundTheText) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display (the test command runs under Xvfb)";
    const std::string message = "Erreur lors de l'action : HTTP 404 for url (http://127.0.0.1:8787/x.zip)";
    GtkWidget* box = make_alert(nullptr, message.c_str());
    // Sizes and colours mean something only once the dialog is laid out, so the pending events run
    // before anything is measured.
    gtk_widget_show_all(box);
    while (gtk_events_pending()) gtk_main_iteration();

    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Velmora Launcher");
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
    gchar* text = nullptr;
    // g_object_get returns a copy of the string that the caller owns, hence the g_free.
    g_object_get(box, "text", &text, nullptr);
    EXPECT_EQ(std::string(text), message);
    g_free(text);

    // Dark background, light text.
    const GdkRGBA background = pixel(box, 3, gtk_widget_get_allocated_height(box) / 2);
    EXPECT_LT(luminance(background), 0.3)
        << "background " << background.red << "," << background.green << "," << background.blue;
    GdkRGBA foreground;
    gtk_style_context_get_color(gtk_widget_get_style_context(box), GTK_STATE_FLAG_NORMAL, &foreground);
    EXPECT_GT(luminance(foreground), 0.7);

    // The text keeps its distance from the dialog's edges.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    int x = 0;
    int y = 0;
    // x and y become the text area's top-left corner in the dialog's coordinates, which makes them
    // the left and top margins. The right margin is what remains: in a dialog 400 wide, an area
    // 350 wide at x = 24 leaves 26.
    ASSERT_TRUE(gtk_widget_translate_coordinates(area, box, 0, 0, &x, &y));
    EXPECT_GE(x, 24);
    EXPECT_GE(y, 24);
    EXPECT_GE(gtk_widget_get_allocated_width(box) - (x + gtk_widget_get_allocated_width(area)), 24);
    gtk_widget_destroy(box);
}

}  // namespace
}  // namespace velmora::shell::gtk
