#pragma once

#include <string>

#include "core/result.hpp"

namespace velmora::platform {

// Starts `executable` with no arguments (argv[0] is the path itself), `working_folder` as
// its current folder and the launcher's environment, detached: it runs in a session of
// its own, outlives the launcher and is never left a zombie. Nothing is checked before
// the start; a failure to start (missing folder or file, no permission, not a program)
// is the OS error text. A relative `executable` is taken from the launcher's current
// folder, not from `working_folder`.
Result<void> start_detached(const std::string& executable, const std::string& working_folder);

}  // namespace velmora::platform
