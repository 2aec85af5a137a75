#pragma once

#include <string>

namespace velmora::platform {

// Separator between an install folder and the names inside it.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The install root: "C:\VELMORA_LAUNCHER\jeux\" on Windows; on Linux
// "$XDG_DATA_HOME/velmora-launcher/jeux/" (else "$HOME/.local/share/velmora-launcher/jeux/").
// Resolved once; always ends with the separator.
const std::string& install_root();

}  // namespace velmora::platform
