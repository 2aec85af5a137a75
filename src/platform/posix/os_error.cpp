#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora::platform {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); these
// overloads take whichever the C library declares.
[[maybe_unused]] const char* message_of(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* message_of(int xsi_result, const char* buffer) {
    return xsi_result == 0 ? buffer : nullptr;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* message = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string text = message != nullptr && *message != '\0' ? message : "Unknown error " + std::to_string(code);
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velmora::platform
