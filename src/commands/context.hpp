#pragma once

#include <string>

#include "core/event_sink.hpp"
#include "core/settings.hpp"
#include "net/fetch.hpp"

namespace velmora::commands {

// What every command may read: fixed settings and where to send events. Holds no state
// from one call to the next. The event sink outlives every call.
struct Context {
    EventSink& events;
    std::string install_root;  // ends with the platform's separator
    std::string studio_origin = std::string(settings::studio_origin);
    net::FetchOptions fetch = {};
};

}  // namespace velmora::commands
