#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Separator between an install folder and the names inside it.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The install root: "C:\VELMORA_LAUNCHER\jeux\" on Windows; on Linux
// "$XDG_DATA_HOME/velmora-launcher/jeux/" (else "$HOME/.local/share/velmora-launcher/jeux/").
// Resolved once; always absolute and ending with the separator.
const std::string& install_root();

// The launcher's cache folder, for what outlives no call (a download too large for memory):
// on Linux "$XDG_CACHE_HOME/velmora-launcher/" (else "$HOME/.cache/velmora-launcher/").
// Read from the environment at each call and not created here; ends with the separator.
std::string cache_folder();

#ifndef _WIN32
// The Linux cache folder for the given environment values, by the rules of install_root_for.
std::string cache_folder_for(std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home,
                             std::optional<std::string_view> account_home);

// The Linux install root for the given environment values (nullopt: unset). A relative
// or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask; a missing or
// relative home falls back to `account_home` (the user's entry in the account database).
std::string install_root_for(std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
                             std::optional<std::string_view> account_home);
#endif

}  // namespace velmora::platform
