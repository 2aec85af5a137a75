// The shell's entry points: run() over the platform's backend, the process-wide event sink
// that forwards to the running router, and the engine's release before a command ends the
// process.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

// How long release_engine() waits for the UI thread to close the views (it may be busy, or
// waiting itself), then for the engine's processes to end.
constexpr std::chrono::seconds views_bound{2};
constexpr std::chrono::seconds engine_bound{5};

// The backend of the running shell, for release_engine(); none before and after the run.
class RunningBackend {
public:
    void attach(Backend* backend) {
        std::lock_guard lock(mutex_);
        backend_ = backend;
        ui_thread_ = std::this_thread::get_id();
    }

    void release_engine() {
        struct Handover {
            std::mutex mutex;
            std::condition_variable given;
            std::optional<Backend::EngineWait> wait;
        };
        auto handover = std::make_shared<Handover>();
        const auto give = [handover](Backend::EngineWait wait) {
            std::lock_guard lock(handover->mutex);
            handover->wait = std::move(wait);
            handover->given.notify_all();
        };
        {
            std::lock_guard lock(mutex_);
            if (backend_ == nullptr) return;
            if (std::this_thread::get_id() == ui_thread_) {
                give(backend_->release_engine());  // a posted task would wait for this very call
            } else {
                backend_->post([backend = backend_, give] { give(backend->release_engine()); });
            }
        }
        Backend::EngineWait wait;
        {
            std::unique_lock lock(handover->mutex);
            // Past the bound the process ends with its views open, as it would without this.
            if (!handover->given.wait_for(lock, views_bound, [&] { return handover->wait.has_value(); })) return;
            wait = std::move(*handover->wait);
        }
        if (wait) wait(engine_bound);
    }

private:
    std::mutex mutex_;
    Backend* backend_ = nullptr;
    std::thread::id ui_thread_;
};

RunningBackend& running_backend() {
    static auto* running = new RunningBackend;  // outlives every command task; never destroyed
    return *running;
}

Result<void> run_windows(const AppConfig& config, Backend& backend) {
    Router router(config, backend);
    if (auto started = backend.start(router); !started) return started;
    router_sink().attach(&router);
    running_backend().attach(&backend);
    auto opened = router.open_windows();
    if (opened) backend.run();
    running_backend().attach(nullptr);
    router_sink().attach(nullptr);
    if (!opened) return opened;
    if (auto engine = backend.engine_failure(); !engine) return engine;
    return router.start_failure();
}

}  // namespace

EventSink& event_sink() { return router_sink(); }

void release_engine() { running_backend().release_engine(); }

Result<void> run(const AppConfig& config) {
    std::unique_ptr<Backend> backend = make_backend();
    auto outcome = run_windows(config, *backend);
    if (!outcome) backend->report_failure(outcome.error());
    return outcome;
}

}  // namespace velmora::shell
