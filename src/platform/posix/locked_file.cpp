#include "platform/locked_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace velmora::platform {

Result<std::optional<LockedFile>> LockedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error_text());
    LockedFile file(fd, path);
    // flock belongs to the open file, so two calls of one process exclude each other too.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<LockedFile>();
        return fail(last_os_error_text());
    }
    // The holder before us may have removed the name meanwhile (then a new file may be
    // there): only the file that still has the name counts.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return fail(last_os_error_text());
    if (::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return std::optional<LockedFile>();
    return std::optional<LockedFile>(std::move(file));
}

void LockedFile::close() noexcept {
    if (handle_ != no_handle) ::close(static_cast<int>(handle_));
    handle_ = no_handle;
}

Result<std::uint64_t> LockedFile::size() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(info.st_size);
}

Result<void> LockedFile::read(std::uint64_t offset, std::span<std::byte> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), into.data() + done,
                    std::min<std::size_t>(into.size() - done, std::size_t{1} << 30), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error_text());
        if (got == 0) return fail(os_error_text(EIO));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Result<void> LockedFile::resize(std::uint64_t size) {
    while (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return fail(last_os_error_text());
    }
    return {};
}

Result<void> LockedFile::append(std::span<const std::byte> bytes) {
    const std::byte* data = bytes.data();
    std::size_t length = bytes.size();
    while (length > 0) {
        const ssize_t written =
            ::write(static_cast<int>(handle_), data, std::min<std::size_t>(length, std::size_t{1} << 30));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(last_os_error_text());
        if (written == 0) return fail(os_error_text(ENOSPC));
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> LockedFile::remove() {
    // Unlinked while still locked, so no one takes the name's file between the two.
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    const std::string text = removed ? std::string() : last_os_error_text();
    close();
    if (!removed) return fail(text);
    return {};
}

}  // namespace velmora::platform
