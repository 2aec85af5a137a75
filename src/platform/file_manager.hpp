// Showing a folder to the player in the desktop's own file manager.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// Asks the desktop to open the folder `path` in its file manager and returns once the
// request is on its way, without waiting for the window. Linux: xdg-open, which in a
// sandbox hands the request to the desktop portal itself; Windows: explorer.exe. A helper
// that cannot be started is the OS text; no opener at all is `no_file_manager_text`.
Result<void> open_in_file_manager(const std::string& path);

// Shown to the player as it stands, so in the launcher's language.
inline constexpr std::string_view no_file_manager_text =
    "aucun gestionnaire de fichiers n'a été trouvé sur ce système (installez xdg-utils)";

}  // namespace velmora::platform
