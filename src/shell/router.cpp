#include "shell/router.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace velmora::shell {
namespace {

constexpr std::chrono::milliseconds frame_interval{16};

}  // namespace

Router::Router(const AppConfig& config, Backend& backend)
    : config_(config), backend_(backend), lifeline_(std::make_shared<Lifeline>()) {
    lifeline_->router = this;
}

Router::~Router() {
    std::lock_guard lock(lifeline_->mutex);
    lifeline_->router = nullptr;
}

// The router is made and destroyed on the UI thread, so a UI task that found it alive may
// use it without the lock; holding the lock there would deadlock a backend call that pumps
// messages into a command answered on the spot.
Router* Router::alive(const std::shared_ptr<Lifeline>& lifeline) {
    std::lock_guard lock(lifeline->mutex);
    return lifeline->router;
}

// Making a window and starting its page hold the UI thread and the machine for a while, so
// a hidden window waits until the user has something on screen.
Result<void> Router::open_windows() {
    const WindowSetup* first_shown = nullptr;
    bool any_hidden = false;
    for (const WindowSetup& setup : config_.windows) {
        if (!setup.visible) {
            any_hidden = true;
            continue;
        }
        if (auto made = open_window(setup); !made) return made;
        if (first_shown == nullptr) first_shown = &setup;
    }
    if (!any_hidden) return {};
    if (first_shown == nullptr) return open_hidden_windows();
    backend_.after_first_frame(first_shown->label, [lifeline = lifeline_] {
        Router* router = alive(lifeline);
        if (router == nullptr) return;
        if (auto made = router->open_hidden_windows(); !made) {
            router->start_failure_ = made.error();
            router->backend_.quit();
        }
    });
    return {};
}

Result<void> Router::start_failure() const {
    if (start_failure_) return *start_failure_;
    return {};
}

Result<void> Router::open_hidden_windows() {
    for (const WindowSetup& setup : config_.windows) {
        if (setup.visible) continue;
        if (auto made = open_window(setup); !made) return made;
    }
    return {};
}

Result<void> Router::open_window(const WindowSetup& setup) {
    const std::string script =
        bridge_script(backend_.transport(), setup.label, config_.install_root, config_.studio_origin);
    if (auto made = backend_.create_window(setup, script); !made) return made;
    // Listed in configuration order, whenever each was made.
    const auto rank = [this](const std::string& label) {
        return std::ranges::find(config_.windows, label, &WindowSetup::label) - config_.windows.begin();
    };
    const auto later = [&](const std::string& open) { return rank(open) > rank(setup.label); };
    windows_.insert(std::ranges::find_if(windows_, later), setup.label);
    return {};
}

Result<void> Router::emit(std::string_view name, std::string_view payload_json) {
    auto first = events_.push(name, payload_json);
    if (!first) return first.error();
    if (*first) {
        backend_.post(
            [lifeline = lifeline_] {
                if (Router* router = alive(lifeline)) router->flush_events();
            },
            frame_interval);
    }
    return {};
}

void Router::flush_events() {
    const std::string batch = events_.take_batch();
    if (batch.empty()) return;
    const std::string script = EventQueue::delivery_script(batch);
    for (const std::string& label : windows_) {
        if (is_app_url(backend_.page_url(label))) backend_.evaluate(label, script);
    }
}

// Answers are delivered by the UI loop, after the events sent before them.
void Router::answer(PageReply reply, std::string text) {
    backend_.post([lifeline = lifeline_, reply = std::move(reply), text = std::move(text)] {
        Router* router = alive(lifeline);
        if (router == nullptr) return;
        router->flush_events();
        reply(text);
    });
}

void Router::page_message(std::string_view label, std::string_view page_url, std::optional<std::string_view> text,
                          PageReply reply) {
    if (conversation_.on()) reply = conversation_.recording(label, text.value_or(""), std::move(reply));
    if (!is_app_url(page_url)) {
        answer(std::move(reply), reply_error("calls are allowed from the launcher's own pages only"));
        return;
    }
    if (!text) {
        answer(std::move(reply), reply_error("bridge message is not a text"));
        return;
    }
    auto request = parse_request(*text);
    if (!request) {
        answer(std::move(reply), reply_error(request.error().text));
        return;
    }
    if (auto* window_request = std::get_if<WindowRequest>(&*request)) {
        window_operation(*window_request, std::move(reply));
        return;
    }
    static_cast<void>(label);  // commands do not depend on the calling window yet
    auto& invoke = std::get<InvokeRequest>(*request);
    // The page's reply moves into the UI task, so nothing of the engine is released on a
    // command's thread; a call left without an answer after the router is gone is dropped
    // there on purpose (its engine objects must not be touched off the UI thread).
    auto shared = std::make_shared<PageReply>(std::move(reply));
    const auto outcome =
        config_.commands(invoke.command, invoke.args, [lifeline = lifeline_, shared](Result<nlohmann::json> result) {
            std::string answer_text = result ? reply_ok(*result) : reply_error(result.error().text);
            std::lock_guard lock(lifeline->mutex);
            if (lifeline->router == nullptr) {
                static_cast<void>(new PageReply(std::move(*shared)));
                return;
            }
            lifeline->router->answer(std::move(*shared), std::move(answer_text));
        });
    if (outcome == commands::Dispatch::not_found)
        answer(std::move(*shared), reply_error(commands::command_not_found_text(invoke.command)));
}

void Router::window_operation(const WindowRequest& request, PageReply reply) {
    if (request.op == WindowOp::list) {
        nlohmann::json list = nlohmann::json::array();
        for (const std::string& label : windows_) list.push_back({{"label", label}});
        answer(std::move(reply), reply_ok(list));
        return;
    }
    if (std::find(windows_.begin(), windows_.end(), request.label) == windows_.end()) {
        answer(std::move(reply), reply_error("window `" + request.label + "` not found"));
        return;
    }
    Result<void> done;
    switch (request.op) {
        case WindowOp::show:
            done = backend_.show(request.label);
            break;
        case WindowOp::close:
            // Answered first and done right after, so a page may close its own window.
            answer(std::move(reply), reply_ok(nullptr));
            backend_.post([lifeline = lifeline_, label = request.label] {
                if (Router* router = alive(lifeline)) static_cast<void>(router->backend_.close(label));
            });
            return;
        case WindowOp::minimize:
            done = backend_.minimize(request.label);
            break;
        case WindowOp::set_focus:
            done = backend_.focus(request.label);
            break;
        case WindowOp::start_dragging:
            done = backend_.drag(request.label);
            break;
        case WindowOp::toggle_maximize: {
            auto maximized = backend_.read(request.label, WindowProperty::is_maximized);
            if (!maximized) {
                done = maximized.error();
                break;
            }
            done = backend_.set_maximized(request.label, !maximized->get<bool>());
            break;
        }
        case WindowOp::get: {
            auto value = backend_.read(request.label, request.property);
            answer(std::move(reply), value ? reply_ok(*value) : reply_error(value.error().text));
            return;
        }
        case WindowOp::list:
            break;
    }
    answer(std::move(reply), done ? reply_ok(nullptr) : reply_error(done.error().text));
}

Result<Response> Router::app_request(std::string_view url, std::string_view path) {
    if (!is_app_url(url)) return fail("unknown origin");
    return respond(embedded_assets(), path);
}

void Router::window_closed(std::string_view label) {
    std::erase(windows_, std::string(label));
    // A hidden window still counts as open; the loop ends with the last one.
    if (windows_.empty()) backend_.quit();
}

}  // namespace velmora::shell
