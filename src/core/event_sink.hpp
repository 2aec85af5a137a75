#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora {

// Where commands send events for the pages. Implementations are thread-safe:
// install tasks emit from worker threads.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers `payload_json` (one JSON value) under `name` to every page, in order.
    // Fails with the sink's own text when it cannot take the event.
    virtual Result<void> emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace velmora
