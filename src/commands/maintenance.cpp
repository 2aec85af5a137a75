// uninstall_game and open_install_folder, which players expect of a launcher beside
// installing and starting: the install folder is the install root and installDir, as for
// the other commands, and installDir must be a single name first.
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "commands/single_name.hpp"
#include "platform/file_manager.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/tree.hpp"

namespace velmora::commands {

Result<std::string> uninstall_game(const Context& ctx, std::string_view install_dir) {
    if (!is_single_name(install_dir)) return fail(single_name_refusal("installDir", install_dir));
    const std::string folder = ctx.install_root + std::string(install_dir);
    // A running game keeps its files: removing them under it would crash it or, on
    // Windows, leave half a folder behind.
    if (platform::runs_program_from(folder)) return fail(std::string(game_running_text));
    // An install unpacking into the folder ends first; then the folder goes.
    std::optional<platform::FolderLock> held;
    if (!platform::nothing_at(folder)) {
        auto acquired = platform::FolderLock::acquire(folder);
        // One that cannot be locked (a link whose target is gone, no lock folder) is removed
        // all the same: the lock only orders writers, and removal is what the player asked.
        if (acquired) held.emplace(std::move(acquired).value());
    }
    if (auto removed = platform::remove_tree(folder); !removed) return removed.error();
    return std::string("Désinstallation terminée");
}

Result<void> open_install_folder(const Context& ctx, std::string_view install_dir) {
    if (!is_single_name(install_dir)) return fail(single_name_refusal("installDir", install_dir));
    const std::string folder = ctx.install_root + std::string(install_dir);
    // The file manager would show an error window of its own; the page says it instead.
    if (platform::nothing_at(folder)) return fail(platform::os_error_text(2));
    return platform::open_in_file_manager(folder);
}

}  // namespace velmora::commands
