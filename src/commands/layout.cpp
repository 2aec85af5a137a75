// check_install and launch_game: the executable path is the install root, installDir,
// one separator and exeName, joined as plain text once both names pass the single-name
// rule.
#include "commands/commands.hpp"
#include "commands/single_name.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace velmora::commands {

bool check_install(const Context& ctx, std::string_view install_dir, std::string_view exe_name) {
    if (!is_single_name(install_dir) || !is_single_name(exe_name)) return false;
    const std::string executable =
        ctx.install_root + std::string(install_dir) + platform::path_separator + std::string(exe_name);
    // Follows links; a folder of that name counts as present; any failure is "absent".
    return platform::something_at(executable);
}

Result<void> launch_game(const Context& ctx, std::string_view install_dir, std::string_view exe_name) {
    if (!is_single_name(install_dir)) return fail(single_name_refusal("installDir", install_dir));
    if (!is_single_name(exe_name)) return fail(single_name_refusal("exeName", exe_name));
    // A batch file would run through cmd.exe, which expands %VARIABLES% in its path: a game
    // is a program of its own.
    if (platform::starts_through_interpreter(exe_name)) {
        return fail("refused exeName " + quoted_name(exe_name) + ": a batch file is not a program");
    }
    const std::string folder = ctx.install_root + std::string(install_dir);
    const std::string executable = folder + platform::path_separator + std::string(exe_name);
    return platform::start_detached(executable, folder);
}

}  // namespace velmora::commands
