#pragma once

#include <string>

#include "core/result.hpp"

namespace velmora::platform {

// Starts `executable` with no arguments, `working_folder` as its current folder and the
// launcher's environment, detached: it outlives the launcher and is never left a zombie.
// A failure to start is the OS error text.
Result<void> start_detached(const std::string& executable, const std::string& working_folder);

}  // namespace velmora::platform
