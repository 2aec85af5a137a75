// Events waiting for the next frame. Commands emit from any thread; the shell takes the
// whole batch once per frame and hands it to every page in one script call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

class EventQueue {
public:
    // Adds one event; `payload_json` must be one JSON value. Answers true when the queue
    // was empty, i.e. when the caller must arrange a flush.
    Result<bool> push(std::string_view name, std::string_view payload_json);

    // Takes every pending event as one JSON array of [name, payload] pairs, in order of
    // push; empty text when nothing waits.
    std::string take_batch();

    // The script that hands `batch` to the page's listeners.
    static std::string delivery_script(std::string_view batch);

private:
    std::mutex mutex_;
    std::string pending_;  // "[name,payload],[name,payload]" without the outer brackets
};

}  // namespace velmora::shell
