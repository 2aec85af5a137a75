#pragma once

#include <cstdint>
#include <functional>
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
    // Called, from the command's thread, by a command about to end the process at once (the
    // self-update, once its updater runs): lets whatever shows the pages let go of what a
    // relaunched launcher needs. Returns within a bound of its own. Empty without a user interface.
    std::function<void()> before_exit = {};
};

}  // namespace velmora::commands
