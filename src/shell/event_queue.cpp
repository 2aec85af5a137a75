/*
 * Gathers events as comma-joined JSON pairs, so that a batch needs only its outer brackets.
 * Pushing threads and the taker share that text under one mutex, and the push that finds it empty
 * is the one that must arrange the flush.
 */
#include "shell/event_queue.hpp"

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"

namespace velmora::shell {

Result<bool> EventQueue::push(std::string_view name, std::string_view payload_json) {
    // The payload is spliced into a script, so it must be exactly one JSON value.
    if (!nlohmann::json::accept(payload_json)) return fail("event payload is not JSON");
    std::string entry = "[";
    entry += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    entry += ',';
    entry += payload_json;
    entry += ']';
    // The entry is built before locking, so other threads wait only for the append.
    std::lock_guard lock(mutex_);
    const bool was_empty = pending_.empty();
    if (!was_empty) pending_ += ',';
    pending_ += entry;
    return was_empty;
}

std::string EventQueue::take_batch() {
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return {};
        // Leaves the queue empty, so the next push answers true again.
        batch.swap(pending_);
    }
    return "[" + batch + "]";
}

// The && test skips the call in a page that lacks the function.
std::string EventQueue::delivery_script(std::string_view batch) {
    std::string script = "window.";
    script += deliver_function;
    script += " && window.";
    script += deliver_function;
    script += "(";
    script += batch;
    script += ");";
    return script;
}

}  // namespace velmora::shell
