// Starting a program detached, shared by the posix/ backend files.
#pragma once

#include "core/result.hpp"

namespace velmora::platform::posix {

// Starts `path` with `argv` and the launcher's environment, in a session of its own, in
// `working_folder` when one is given: a double fork leaves the program to init, which
// reaps it, so it outlives the launcher and is never a zombie. It starts with nothing
// blocked and SIGPIPE and SIGXFSZ at their defaults. A failure to start is the OS error
// text. Everything is prepared before the first fork: the launcher has other threads.
Result<void> spawn_detached(const char* path, char* const argv[], const char* working_folder);

}  // namespace velmora::platform::posix
