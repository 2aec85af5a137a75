// Reading a small file whole, such as a version stamp.
#pragma once

#include <string>

#include "core/result.hpp"

namespace velmora::platform {

// Every byte of the file at `path`, following links. Fails with the OS error text when it
// cannot be opened or read (a folder fails the read).
Result<std::string> read_small_file(const std::string& path);

}  // namespace velmora::platform
