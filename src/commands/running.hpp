// The calls running on an install folder, so that another call can stop them. The native
// side keeps no state between calls: an entry lives exactly as long as its call, and the
// table is empty whenever nothing runs. A process-wide table rather than a mark on the
// disk: the page and its commands share one process, a cancel then takes effect at once
// (even during a pause between tries), and no mark can outlive a crash and stop the next
// install. Folders are keyed by the text the call was given, trailing separators aside,
// since the page names a folder by the same text in both calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::commands {

class RunningCall {
public:
    // Registers a call on `folder`; a cancel makes check() and pause() fail with
    // `cancelled_text`. Unregistered when destroyed.
    RunningCall(std::string_view folder, std::string cancelled_text);
    ~RunningCall();
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

    bool cancelled() const;
    Result<void> check() const;
    // Waits `pause`, or less when the call is cancelled meanwhile.
    Result<void> pause(std::chrono::milliseconds pause) const;

    struct Signal;

private:
    std::string key_;
    std::string cancelled_text_;
    std::shared_ptr<Signal> signal_;
};

// Cancels every running call on `folder`; false when none runs there.
bool cancel_running(std::string_view folder);

}  // namespace velmora::commands
