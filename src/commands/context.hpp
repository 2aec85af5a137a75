#pragma once

#include <cstdint>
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
    // Who the launcher's updater must be signed by, and the largest updater held in memory.
    std::string publisher_identity = std::string(settings::publisher_identity);
    std::uint64_t max_updater_bytes = settings::max_document_bytes;
    settings::UpdateMode update_mode = settings::update_mode;
};

}  // namespace velmora::commands
