// The seven command bodies, as free functions. Each returns its value or the one error
// text that reaches the page.
#pragma once

#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "core/result.hpp"

namespace velmora::commands {

// documents.cpp
Result<std::string> get_games_list(const Context& ctx);
Result<std::string> get_version_json(const Context& ctx, std::string_view url);

// layout.cpp
bool check_install(const Context& ctx, std::string_view install_dir, std::string_view exe_name);
Result<void> launch_game(const Context& ctx, std::string_view install_dir, std::string_view exe_name);

// install.cpp: over a folder that holds the game, an update that fetches only the entries
// whose files differ when the server and the folder allow it (incremental_update.hpp).
Result<std::string> install_game(const Context& ctx, std::string_view url, std::string_view dest_path,
                                 std::string_view version);
// Stops the install_game running for `dest_path` (the same text): its download at once,
// its unpacking at the next entry, never writing the stamp; that call then fails with
// install_cancelled_text. verify_game and repair_game on that folder (the install root and
// installDir) stop the same way, with the same text. True when one was running.
inline constexpr std::string_view install_cancelled_text = "Installation annulée";
bool cancel_install(const Context& ctx, std::string_view dest_path);

// update_check.cpp
Result<std::string> check_for_update(const Context& ctx, std::string_view install_dir, std::string_view update_url);

// self_update.cpp: returns only on failure; success ends the process with code 0.
Result<void> update_launcher(const Context& ctx, std::string_view url);

// Beyond the seven: what players expect of a launcher besides installing and starting.
// maintenance.cpp: the install folder removed (links inside removed, never followed), or
// shown in the file manager.
Result<std::string> uninstall_game(const Context& ctx, std::string_view install_dir);
// uninstall_game's refusal while a program from the folder runs, shown to the player as is.
inline constexpr std::string_view game_running_text =
    "le jeu est en cours d'exécution : quittez-le avant de le désinstaller";
Result<void> open_install_folder(const Context& ctx, std::string_view install_dir);

// repair.cpp: the install folder compared with the archive at `url`, read through Range
// requests; verify answers {"damaged": [entry names], "compressedSize": n} as JSON text,
// repair fetches and rewrites only the damaged entries.
Result<std::string> verify_game(const Context& ctx, std::string_view install_dir, std::string_view url);
Result<std::string> repair_game(const Context& ctx, std::string_view install_dir, std::string_view url);

}  // namespace velmora::commands
