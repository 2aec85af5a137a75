#pragma once

#include <string>

namespace velmora::platform {

// The system's message for `code`, then " (os error <code>)", e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();

}  // namespace velmora::platform
