#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"
#include "platform/read_file.hpp"

namespace velmora::platform {

namespace posix {

Result<std::string> read_from_start(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

}  // namespace posix

Result<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(last_os_error_text());
    auto bytes = posix::read_from_start(fd);
    ::close(fd);
    return bytes;
}

}  // namespace velmora::platform
