// Local servers for tests: a cpp-httplib server on 127.0.0.1 and a free port while in scope.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmora::test {

// The one span a request's Range asks of a body of `size` bytes, from the library's parse of
// the header (-1 for a bound left out): nullopt without a single range, or for one that lies
// past the end.
inline std::optional<std::pair<std::size_t, std::size_t>> requested_span(const httplib::Request& req,
                                                                         std::size_t size) {
    if (req.ranges.size() != 1) return std::nullopt;
    const auto [from, to] = req.ranges.front();
    if (from < 0) {
        if (to <= 0 || size == 0) return std::nullopt;
        return std::make_pair(size - std::min(static_cast<std::size_t>(to), size), size - 1);
    }
    const auto first = static_cast<std::size_t>(from);
    if (first >= size) return std::nullopt;
    const std::size_t last = to < 0 ? size - 1 : std::min(static_cast<std::size_t>(to), size - 1);
    if (first > last) return std::nullopt;
    return std::make_pair(first, last);
}

// An httplib server (plain or TLS) listening on an ephemeral port while in scope.
template <class Server = httplib::Server>
class Served {
public:
    template <class... Args>
    explicit Served(Args&&... args) : server_(std::forward<Args>(args)...) {}
    ~Served() { stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    Server& operator*() { return server_; }
    Server* operator->() { return &server_; }

    // Call once the routes are in place. A server that cannot bind or listen fails the
    // test here, instead of leaving it waiting or talking to port 0.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            port_ = 0;
            ADD_FAILURE() << "the test server could not bind a port on 127.0.0.1";
            return;
        }
        thread_ = std::thread([this] {
            if (!server_.listen_after_bind()) listen_failed_ = true;
            loop_ended_ = true;
        });
        // stop() only reaches a server whose loop is already running; a loop that ends
        // at once (its socket unusable) ends the wait too.
        while (!server_.is_running() && !loop_ended_) std::this_thread::yield();
        if (listen_failed_) ADD_FAILURE() << "the test server on port " << port_ << " stopped listening at once";
    }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    Server server_;
    std::thread thread_;
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> listen_failed_{false};
    int port_ = 0;
};

}  // namespace velmora::test
