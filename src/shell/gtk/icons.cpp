// The program's icon, from the embedded PNG sizes, as every window's default.
#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {

void set_default_icons() {
    GList* icons = nullptr;
    for (const EmbeddedAsset& asset : icon_assets()) {
        auto png = unpack(asset);
        if (!png) continue;
        Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        const bool written =
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
        // Closed in any case: a loader left open complains when it is finalized.
        const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
        if (!written || !closed) continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace velmora::shell::gtk
