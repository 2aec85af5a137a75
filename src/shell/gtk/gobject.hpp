// Owning handles for GLib, GObject and WebKit objects: each reference is released once,
// by the handle, on whatever path the code leaves.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velmora::shell::gtk {

template <auto release>
struct Releaser {
    template <class T>
    void operator()(T* object) const {
        release(object);
    }
};

// A reference released with `release` (g_object_unref for GObjects).
template <class T, auto release = g_object_unref>
using Owned = std::unique_ptr<T, Releaser<release>>;

// Takes over a floating or full reference: sinks the floating one first.
template <class T>
Owned<T> adopt_sunk(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return Owned<T>(object);
}

}  // namespace velmora::shell::gtk
