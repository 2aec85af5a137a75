// Helpers over POSIX file descriptors shared by the posix/ backend files.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "core/result.hpp"

namespace velmora::platform::posix {

// Closes a descriptor at the end of a scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Opens `relative` beneath the folder `root`: links are followed only while they stay
// inside, and /proc-style magic links never. EXDEV tells a level that leads out.
int open_beneath(int root, const std::string& relative, int flags, mode_t mode = 0);

// A file with no name in `folder`, for reading and writing, gone with its last handle;
// -1 with errno on failure.
int open_unnamed_file(const std::string& folder);

// Reads `fd` from its start to its end. Failure is the OS error text.
Result<std::string> read_from_start(int fd);

}  // namespace velmora::platform::posix
