// The command registry: exact names, argument decoding, and where each command runs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/context.hpp"
#include "core/result.hpp"

namespace velmora::commands {

using Json = nlohmann::json;
// Called exactly once per handled call, from whichever thread finished it.
using Reply = std::function<void(Result<Json>)>;

enum class Dispatch { handled, not_found };

// Runs the command `name` (matched byte for byte) with the argument object `args`.
// check_install and launch_game run to the end before this returns; the other five run
// as tasks on their own threads, and this returns at once. A missing or non-string
// argument is answered with the argument error before the body runs. `ctx` is copied
// into tasks.
Dispatch dispatch(std::string_view name, const Json& args, const Context& ctx, Reply reply);

// The shell's text for a name that matches no command.
std::string command_not_found_text(std::string_view name);

}  // namespace velmora::commands
