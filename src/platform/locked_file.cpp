// What holding a locked file means on every system; opening, locking and closing are per system.
#include "platform/locked_file.hpp"

#include <utility>

namespace velmora::platform {

LockedFile::LockedFile(LockedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle)), path_(std::move(other.path_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, no_handle);
        path_ = std::move(other.path_);
    }
    return *this;
}

LockedFile::~LockedFile() { close(); }

}  // namespace velmora::platform
