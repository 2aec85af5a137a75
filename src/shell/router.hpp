// The portable heart of the shell: routes page calls to the commands or to window
// operations, holds pages to the capability set, answers each call once on the UI thread,
// and batches events into one script call per frame. Platform work goes through a Backend.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/conversation_log.hpp"
#include "shell/event_queue.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

class Router final : public Host {
public:
    Router(const AppConfig& config, Backend& backend);
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Creates the windows shown at start, in configuration order, and the hidden ones once
    // the first shown has put a frame on screen (all at once when none is shown). Stops at
    // the first window that cannot be made: at once, or for a hidden one by ending the loop
    // with the failure kept for start_failure().
    Result<void> open_windows();
    // The failure that ended the loop while the hidden windows were made, if any.
    Result<void> start_failure() const;

    // Queues an event for every page of the app origin; from any thread. The first event
    // of a batch schedules its delivery one frame later.
    Result<void> emit(std::string_view name, std::string_view payload_json);

    void page_message(std::string_view label, std::string_view page_url, std::optional<std::string_view> text,
                      PageReply reply) override;
    Result<Response> app_request(std::string_view url, std::string_view path) override;
    void window_closed(std::string_view label) override;

    // The labels of the open windows, in configuration order.
    const std::vector<std::string>& windows() const { return windows_; }

private:
    // Lets answers from command threads find the router while it lives, and drop out
    // once it is gone.
    struct Lifeline {
        std::mutex mutex;
        Router* router = nullptr;
    };

    // The router for a task on the UI thread, or null once it is gone.
    static Router* alive(const std::shared_ptr<Lifeline>& lifeline);
    Result<void> open_window(const WindowSetup& setup);
    Result<void> open_hidden_windows();
    void answer(PageReply reply, std::string text);
    void window_operation(const WindowRequest& request, PageReply reply);
    void flush_events();

    const AppConfig& config_;
    Backend& backend_;
    std::vector<std::string> windows_;  // UI thread only
    std::optional<Error> start_failure_;
    EventQueue events_;
    std::shared_ptr<Lifeline> lifeline_;
    ConversationLog conversation_;
};

}  // namespace velmora::shell
