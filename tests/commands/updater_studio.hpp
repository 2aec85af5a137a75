// The studio the self-update tests download updaters from: a real HTTP server on 127.0.0.1.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/served.hpp"

namespace velmora::test {

// Serves fixed bodies, a body that breaks off after `broken_head` (the first bytes of a
// program of the platform), a chunked body, and `held_body` held back until released.
class UpdaterStudio {
public:
    UpdaterStudio(std::string broken_head, std::string held_body)
        : broken_head_(std::move(broken_head)), held_body_(std::move(held_body)) {
        server_->Get("/file/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const auto found = files_.find(req.matches[1]);
            if (found == files_.end()) {
                res.status = 500;
                return;
            }
            res.status = found->second.first;
            res.set_content(found->second.second, "application/octet-stream");
        });
        server_->Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(broken_head_.data(), broken_head_.size());
                                         return false;  // the connection closes with the rest missing
                                     });
        });
        server_->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                const std::string piece(100, 'x');
                sink.write(piece.data(), piece.size());
                sink.done();
                return true;
            });
        });
        server_->Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            entered_.set_value();
            release_.get_future().wait();
            res.set_content(held_body_, "application/octet-stream");
        });
        server_.start();
    }
    UpdaterStudio(const UpdaterStudio&) = delete;
    UpdaterStudio& operator=(const UpdaterStudio&) = delete;

    void put(const std::string& name, int status, std::string body) {
        std::lock_guard lock(mutex_);
        files_[name] = {status, std::move(body)};
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    std::future<void> entered() { return entered_.get_future(); }
    void release() { release_.set_value(); }

private:
    const std::string broken_head_;
    const std::string held_body_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> files_;
    std::promise<void> entered_;
    std::promise<void> release_;
    Served<> server_;  // last: stopped before the state its handlers use
};

}  // namespace velmora::test
