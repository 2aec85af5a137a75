#include "platform/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"

namespace velmora::platform {
namespace {

using posix::Descriptor;

// Names in the folder `fd`, read whole before anything is removed from it.
Result<std::vector<std::string>> names_in(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(last_os_error_text());
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int code = errno;
        ::close(copy);
        return fail(os_error_text(code));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return fail(os_error_text(code));
    return names;
}

// Empties the folder `fd`. A sub-folder is opened without following a link, so a link
// that took its place meanwhile is refused rather than entered.
Result<void> remove_contents(int fd) {
    auto names = names_in(fd);
    if (!names) return names.error();
    for (const std::string& name : *names) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(last_os_error_text());
        }
        if (S_ISDIR(info.st_mode)) {
            Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.fd < 0) return fail(last_os_error_text());
            if (auto emptied = remove_contents(child.fd); !emptied) return emptied;
        }
        if (::unlinkat(fd, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            return fail(last_os_error_text());
        }
    }
    return {};
}

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> InputFile::read(std::span<std::byte> out) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), out.data(), out.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

Result<std::optional<InputFile>> open_contained_file(const std::string& folder, std::string_view relative) {
    // What counts as "nothing there": a missing name, a link (ELOOP, or ENOTDIR for a link
    // used as a folder), a file where a folder was expected.
    auto absent = [](int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; };
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        if (absent(errno)) return std::optional<InputFile>();
        return fail(last_os_error_text());
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string level(relative.substr(start, slash - start));
        const bool last = slash == std::string_view::npos;
        // O_NONBLOCK: a named pipe at the name must not hold the check up.
        const int flags =
            last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Descriptor next(::openat(dir.fd, level.c_str(), flags));
        if (next.fd < 0) {
            if (absent(errno) || errno == EISDIR) return std::optional<InputFile>();
            return fail(last_os_error_text());
        }
        if (!last) {
            std::swap(dir.fd, next.fd);
            start = slash + 1;
            continue;
        }
        struct stat info {};
        if (::fstat(next.fd, &info) != 0) return fail(last_os_error_text());
        if (!S_ISREG(info.st_mode)) return std::optional<InputFile>();
        const int fd = std::exchange(next.fd, -1);
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
        return std::optional<InputFile>(InputFile(fd, static_cast<std::uint64_t>(info.st_size)));
    }
}

Result<void> remove_tree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(last_os_error_text());
    }
    if (S_ISDIR(info.st_mode)) {
        Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) return fail(last_os_error_text());
        if (auto emptied = remove_contents(dir.fd); !emptied) return emptied;
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
    return {};
}

}  // namespace velmora::platform
