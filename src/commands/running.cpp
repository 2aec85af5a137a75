#include "commands/running.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/files.hpp"

namespace velmora::commands {

struct RunningCall::Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

namespace {

struct Table {
    std::mutex mutex;
    std::multimap<std::string, std::shared_ptr<RunningCall::Signal>> calls;
};

Table& table() {
    static Table running;
    return running;
}

std::string key_of(std::string_view folder) { return platform::without_trailing_separators(std::string(folder)); }

}  // namespace

RunningCall::RunningCall(std::string_view folder, std::string cancelled_text)
    : key_(key_of(folder)), cancelled_text_(std::move(cancelled_text)), signal_(std::make_shared<Signal>()) {
    std::lock_guard lock(table().mutex);
    table().calls.emplace(key_, signal_);
}

RunningCall::~RunningCall() {
    std::lock_guard lock(table().mutex);
    auto [first, last] = table().calls.equal_range(key_);
    for (auto it = first; it != last; ++it) {
        if (it->second == signal_) {
            table().calls.erase(it);
            break;
        }
    }
}

bool RunningCall::cancelled() const {
    std::lock_guard lock(signal_->mutex);
    return signal_->cancelled;
}

Result<void> RunningCall::check() const {
    if (cancelled()) return fail(cancelled_text_);
    return {};
}

Result<void> RunningCall::pause(std::chrono::milliseconds pause) const {
    std::unique_lock lock(signal_->mutex);
    if (signal_->changed.wait_for(lock, pause, [&] { return signal_->cancelled; })) return fail(cancelled_text_);
    return {};
}

bool cancel_running(std::string_view folder) {
    std::lock_guard lock(table().mutex);
    auto [first, last] = table().calls.equal_range(key_of(folder));
    if (first == last) return false;
    for (auto it = first; it != last; ++it) {
        std::lock_guard signal_lock(it->second->mutex);
        it->second->cancelled = true;
        it->second->changed.notify_all();
    }
    return true;
}

}  // namespace velmora::commands
