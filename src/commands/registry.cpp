#include "commands/registry.hpp"

#include <array>
#include <memory>
#include <system_error>
#include <utility>

#include "commands/commands.hpp"
#include "platform/os_error.hpp"

namespace velmora::commands {
namespace {

// How an argument's text is used. A path goes to the system as a C string, which ends at
// the first NUL: the rest would be silently dropped and another file reached.
enum class Use { text, path };

struct Argument {
    constexpr Argument(std::string_view name, Use how = Use::text) : key(name), use(how) {}
    std::string_view key;
    Use use;
};

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// Decodes the named string arguments in order; the first refusal is the answer.
template <std::size_t N>
Result<std::array<std::string, N>> decode(std::string_view command, const Json& args,
                                          const std::array<Argument, N>& arguments) {
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
        const Argument& argument = arguments[i];
        const std::string key(argument.key);
        if (!args.is_object() || !args.contains(key)) {
            return fail(argument_error_text(command, key, "the argument is missing"));
        }
        const Json& member = args.at(key);
        if (!member.is_string()) return fail(argument_error_text(command, key, "expected a string"));
        values[i] = member.get<std::string>();
        if (argument.use == Use::path && values[i].find('\0') != std::string::npos) {
            return fail(argument_error_text(command, key, "a path cannot hold a NUL character"));
        }
    }
    return values;
}

template <class T>
Result<Json> to_json(Result<T> result) {
    if (!result) return result.error();
    return Json(std::move(result).value());
}

Result<Json> to_json(const Result<void>& result) {
    if (!result) return result.error();
    return Json(nullptr);
}

Result<Json> to_json(bool value) { return Json(value); }

// A command's body, given its own name for the argument errors.
using Body = std::function<Result<Json>(std::string_view name, const Context&, const Json&)>;

struct Command {
    std::string_view name;
    bool synchronous;
    Body body;
};

template <class F, class... Keys>
Body with_args(F body, Keys... keys) {
    const std::array<Argument, sizeof...(Keys)> arguments{Argument(keys)...};
    return [arguments, body](std::string_view name, const Context& ctx, const Json& args) -> Result<Json> {
        auto values = decode(name, args, arguments);
        if (!values) return values.error();
        return std::apply([&](const auto&... v) { return to_json(body(ctx, v...)); }, *values);
    };
}

constexpr Argument path(std::string_view key) { return {key, Use::path}; }

const std::array<Command, 12>& registry() {
    static const std::array<Command, 12> commands = {{
        {"get_games_list", false, with_args([](const Context& ctx) { return get_games_list(ctx); })},
        {"get_version_json", false,
         with_args([](const Context& ctx, const std::string& url) { return get_version_json(ctx, url); }, "url")},
        // installDir and exeName must be single names, which already rules out a NUL.
        {"check_install", true,
         with_args([](const Context& ctx, const std::string& dir,
                      const std::string& exe) { return check_install(ctx, dir, exe); },
                   "installDir", "exeName")},
        {"check_for_update", false,
         with_args([](const Context& ctx, const std::string& dir,
                      const std::string& url) { return check_for_update(ctx, dir, url); },
                   "installDir", "updateUrl")},
        {"install_game", false,
         with_args([](const Context& ctx, const std::string& url, const std::string& dest,
                      const std::string& version) { return install_game(ctx, url, dest, version); },
                   "url", path("destPath"), "version")},
        // Only raises a flag the running install looks at.
        {"cancel_install", true,
         with_args([](const Context& ctx, const std::string& dest) { return cancel_install(ctx, dest); },
                   path("destPath"))},
        {"launch_game", true,
         with_args([](const Context& ctx, const std::string& dir,
                      const std::string& exe) { return launch_game(ctx, dir, exe); },
                   "installDir", "exeName")},
        {"update_launcher", false,
         with_args([](const Context& ctx, const std::string& url) { return update_launcher(ctx, url); }, "url")},
        // Beside the seven, what players expect of a launcher: the same argument rules, and
        // installDir held to the single-name rule by each body.
        {"uninstall_game", false,
         with_args([](const Context& ctx, const std::string& dir) { return uninstall_game(ctx, dir); }, "installDir")},
        {"verify_game", false,
         with_args([](const Context& ctx, const std::string& dir,
                      const std::string& url) { return verify_game(ctx, dir, url); },
                   "installDir", "url")},
        {"repair_game", false,
         with_args([](const Context& ctx, const std::string& dir,
                      const std::string& url) { return repair_game(ctx, dir, url); },
                   "installDir", "url")},
        // One process start, like launch_game.
        {"open_install_folder", true,
         with_args([](const Context& ctx, const std::string& dir) { return open_install_folder(ctx, dir); },
                   "installDir")},
    }};
    return commands;
}

}  // namespace

Result<std::thread> start_thread(std::function<void()> task) {
    // The one place a standard library call reports by exception: turned into a value here.
    try {
        return std::thread(std::move(task));
    } catch (const std::system_error& error) {
        return fail("the command could not start: " + platform::os_error_text(error.code().value()));
    }
}

Result<void> start_detached_task(std::function<void()> task) {
    auto thread = start_thread(std::move(task));
    if (!thread) return thread.error();
    thread->detach();
    return {};
}

std::string command_not_found_text(std::string_view name) { return "command `" + std::string(name) + "` not found"; }

Dispatch dispatch(std::string_view name, const Json& args, const Context& ctx, Reply reply, const TaskStarter& start) {
    for (const Command& command : registry()) {
        if (command.name != name) continue;
        if (command.synchronous) {
            reply(command.body(command.name, ctx, args));
            return Dispatch::handled;
        }
        // Shared, so that a task that cannot start is still answered here.
        auto answer = std::make_shared<Reply>(std::move(reply));
        // Every task gets its own thread, so no call ever waits for another.
        auto started = start([&command, ctx, args, answer] { (*answer)(command.body(command.name, ctx, args)); });
        if (!started) (*answer)(started.error());
        return Dispatch::handled;
    }
    return Dispatch::not_found;
}

}  // namespace velmora::commands
