// velmora-invoke COMMAND [ARGS-JSON]: runs one command of the launcher's registry without a
// window. Events print as JSON lines, then the outcome: {"ok":...} or {"error":"..."}.
// Exit code 0 for ok, 1 for an error, 2 for a usage error.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "platform/paths.hpp"

namespace {

using velmora::commands::Json;

// Prints each event as one line; lines never interleave.
class PrintingSink final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload_json) override {
        Json payload = Json::parse(payload_json, nullptr, false);
        if (payload.is_discarded()) return velmora::fail("event payload is not JSON");
        const std::string line = Json{{"event", name}, {"payload", payload}}.dump() + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return {};
    }

private:
    std::mutex mutex_;
};

int usage() {
    std::cerr << "usage: velmora-invoke COMMAND [ARGS-JSON]\n"
                 "  runs one launcher command and prints its events and outcome as JSON lines\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::string name = argv[1];
    Json args = Json::object();
    if (argc == 3) {
        args = Json::parse(argv[2], nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            std::cerr << "velmora-invoke: ARGS-JSON must be one JSON object\n";
            return 2;
        }
    }

    static PrintingSink sink;
    velmora::commands::Context ctx{sink, velmora::platform::install_root()};

    std::mutex mutex;
    std::condition_variable done;
    std::optional<velmora::Result<Json>> outcome;
    auto dispatched = velmora::commands::dispatch(name, args, ctx, [&](velmora::Result<Json> result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        done.notify_one();
    });
    if (dispatched == velmora::commands::Dispatch::not_found) {
        std::cout << Json{{"error", velmora::commands::command_not_found_text(name)}}.dump() << std::endl;
        return 1;
    }

    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    if (*outcome) {
        std::cout << Json{{"ok", outcome->value()}}.dump() << std::endl;
        return 0;
    }
    std::cout << Json{{"error", outcome->error().text}}.dump() << std::endl;
    return 1;
}
