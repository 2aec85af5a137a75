// The shell's entry points: run() over the platform's backend, and the process-wide event
// sink that forwards to the running router.
#include <mutex>

#include "shell/backend.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

// Commands keep a reference to the sink for the life of the process; events reach a page
// only while a router runs, and are dropped before and after.
class RouterSink final : public EventSink {
public:
    Result<void> emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        if (router_ == nullptr) return {};
        return router_->emit(name, payload_json);
    }
    void attach(Router* router) {
        std::lock_guard lock(mutex_);
        router_ = router;
    }

private:
    std::mutex mutex_;
    Router* router_ = nullptr;
};

RouterSink& router_sink() {
    static RouterSink* sink = new RouterSink;  // outlives every command task; never destroyed
    return *sink;
}

Result<void> run_windows(const AppConfig& config, Backend& backend) {
    Router router(config, backend);
    if (auto started = backend.start(router); !started) return started;
    router_sink().attach(&router);
    auto opened = router.open_windows();
    if (opened) backend.run();
    router_sink().attach(nullptr);
    if (!opened) return opened;
    if (auto engine = backend.engine_failure(); !engine) return engine;
    return router.start_failure();
}

}  // namespace

EventSink& event_sink() { return router_sink(); }

Result<void> run(const AppConfig& config) {
    std::unique_ptr<Backend> backend = make_backend();
    auto outcome = run_windows(config, *backend);
    if (!outcome) backend->report_failure(outcome.error());
    return outcome;
}

}  // namespace velmora::shell
