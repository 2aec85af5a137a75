#include "commands/registry.hpp"

#include <array>
#include <thread>
#include <utility>

#include "commands/commands.hpp"

namespace velmora::commands {
namespace {

std::string argument_error_text(std::string_view command, std::string_view key, bool missing) {
    return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + (missing ? "the argument is missing" : "expected a string");
}

// Decodes the named string arguments in order; the first refusal is the answer.
template <std::size_t N>
Result<std::array<std::string, N>> decode(std::string_view command, const Json& args,
                                          const std::array<std::string_view, N>& keys) {
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        const std::string key(keys[i]);
        if (!args.is_object() || !args.contains(key)) return fail(argument_error_text(command, keys[i], true));
        const Json& member = args.at(key);
        if (!member.is_string()) return fail(argument_error_text(command, keys[i], false));
        values[i] = member.get<std::string>();
    }
    return values;
}

template <class T>
Result<Json> to_json(Result<T> result) {
    if (!result) return result.error();
    return Json(std::move(result).value());
}

Result<Json> to_json(Result<void> result) {
    if (!result) return result.error();
    return Json(nullptr);
}

using Body = std::function<Result<Json>(const Context&, const Json&)>;

struct Command {
    std::string_view name;
    bool synchronous;
    Body body;
};

template <std::size_t N, class F>
Body with_args(std::string_view command, std::array<std::string_view, N> keys, F body) {
    return [command, keys, body](const Context& ctx, const Json& args) -> Result<Json> {
        auto values = decode(command, args, keys);
        if (!values) return values.error();
        return std::apply([&](auto&... v) { return body(ctx, v...); }, *values);
    };
}

const std::array<Command, 7>& registry() {
    static const std::array<Command, 7> commands = {{
        {"get_games_list", false, [](const Context& ctx, const Json&) { return to_json(get_games_list(ctx)); }},
        {"get_version_json", false,
         with_args("get_version_json", std::array<std::string_view, 1>{"url"},
                   [](const Context& ctx, const std::string& url) { return to_json(get_version_json(ctx, url)); })},
        {"check_install", true,
         with_args("check_install", std::array<std::string_view, 2>{"installDir", "exeName"},
                   [](const Context& ctx, const std::string& dir, const std::string& exe) -> Result<Json> {
                       return Json(check_install(ctx, dir, exe));
                   })},
        {"check_for_update", false,
         with_args("check_for_update", std::array<std::string_view, 2>{"installDir", "updateUrl"},
                   [](const Context& ctx, const std::string& dir, const std::string& url) {
                       return to_json(check_for_update(ctx, dir, url));
                   })},
        {"install_game", false,
         with_args("install_game", std::array<std::string_view, 3>{"url", "destPath", "version"},
                   [](const Context& ctx, const std::string& url, const std::string& dest, const std::string& version) {
                       return to_json(install_game(ctx, url, dest, version));
                   })},
        {"launch_game", true,
         with_args("launch_game", std::array<std::string_view, 2>{"installDir", "exeName"},
                   [](const Context& ctx, const std::string& dir, const std::string& exe) {
                       return to_json(launch_game(ctx, dir, exe));
                   })},
        {"update_launcher", false,
         with_args("update_launcher", std::array<std::string_view, 1>{"url"},
                   [](const Context& ctx, const std::string& url) { return to_json(update_launcher(ctx, url)); })},
    }};
    return commands;
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "command `" + std::string(name) + "` not found"; }

Dispatch dispatch(std::string_view name, const Json& args, const Context& ctx, Reply reply) {
    for (const Command& command : registry()) {
        if (command.name != name) continue;
        if (command.synchronous) {
            reply(command.body(ctx, args));
        } else {
            // Every task gets its own thread, so no call ever waits for another.
            std::thread([body = command.body, ctx, args, reply = std::move(reply)]() mutable {
                reply(body(ctx, args));
            }).detach();
        }
        return Dispatch::handled;
    }
    return Dispatch::not_found;
}

}  // namespace velmora::commands
