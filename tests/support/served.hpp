// Local servers for tests: a cpp-httplib server on 127.0.0.1 and a free port while in scope.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <utility>

namespace velmora::test {

// An httplib server (plain or TLS) listening on an ephemeral port while in scope.
template <class Server = httplib::Server>
class Served {
public:
    template <class... Args>
    explicit Served(Args&&... args) : server_(std::forward<Args>(args)...) {}
    ~Served() { stop(); }

    Server& operator*() { return server_; }
    Server* operator->() { return &server_; }

    // Call once the routes are in place.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server whose loop is already running.
        while (!server_.is_running()) std::this_thread::yield();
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
    int port_ = 0;
};

}  // namespace velmora::test
