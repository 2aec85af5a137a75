// Helpers over POSIX file descriptors shared by the posix/ backend files.
#pragma once

#include <string>

#include "core/result.hpp"

namespace velmora::platform::posix {

// Reads `fd` from its start to its end. Failure is the OS error text.
Result<std::string> read_from_start(int fd);

}  // namespace velmora::platform::posix
