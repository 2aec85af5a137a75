// The launcher's shell with one extra command for the event benchmark: `flood` emits
// `count` events named "flood" (payload: the index) from a worker thread as fast as the
// sink takes them, then answers. Every other call goes to the launcher's registry.
#include <string>
#include <thread>

#include "commands/registry.hpp"
#include "platform/paths.hpp"
#include "shell/shell.hpp"

int main() {
    static const velmora::commands::Context context{velmora::shell::event_sink(), velmora::platform::install_root()};
    velmora::shell::AppConfig config;
    config.windows = velmora::shell::launcher_windows();
    config.install_root = context.install_root;
    config.studio_origin = context.studio_origin;
    config.commands = [](std::string_view name, const nlohmann::json& args, velmora::commands::Reply reply) {
        if (name != "flood") return velmora::commands::dispatch(name, args, context, std::move(reply));
        const long count = std::stol(args.value("count", std::string("0")));
        std::thread([count, reply = std::move(reply)] {
            for (long i = 0; i < count; ++i) {
                if (auto sent = velmora::shell::event_sink().emit("flood", std::to_string(i)); !sent) {
                    reply(sent.error());
                    return;
                }
            }
            reply(nlohmann::json("sent"));
        }).detach();
        return velmora::commands::Dispatch::handled;
    };
    auto outcome = velmora::shell::run(config);
    return outcome ? 0 : 1;
}
