#include "platform/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"

namespace velmora::platform {
namespace {

using posix::Descriptor;

// A folder level being emptied, as it was when entered: a way back up that leads
// elsewhere (the tree was moved meanwhile) is noticed, never followed.
struct Level {
    std::string name;
    dev_t device;
    ino_t inode;
};

bool same_folder(int fd, const Level& level) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == level.device &&
           info.st_ino == level.inode;
}

// Lets the owner change the folder `fd`: a folder inside the game that was made read-only
// (or unreadable) must not stop its removal. Another user's folder is left as it is.
bool make_writable(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & S_IRWXU) == S_IRWXU) return false;
    // An O_PATH descriptor takes no fchmod; its /proc name is the folder itself, not a path.
    if (::fchmod(fd, (info.st_mode & 07777) | S_IRWXU) == 0) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), (info.st_mode & 07777) | S_IRWXU) == 0;
}

// Opens the sub-folder `name` of `parent` without following a link, made readable,
// searchable and writable for its owner so that what is in it can go.
int open_folder(int parent, const std::string& name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(parent, name.c_str(), flags);
    if (fd >= 0) make_writable(fd);
    if (fd >= 0 || errno != EACCES) return fd;
    Descriptor path(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (path.fd < 0 || !make_writable(path.fd)) {
        errno = EACCES;
        return -1;
    }
    return ::openat(parent, name.c_str(), flags);
}

// Removes `name` from the folder `fd`; a folder the owner made read-only is made writable
// first.
bool remove_name(int fd, const char* name, int flags) {
    if (::unlinkat(fd, name, flags) == 0 || errno == ENOENT) return true;
    if (errno != EACCES && errno != EPERM) return false;
    const int code = errno;
    if (!make_writable(fd)) {
        errno = code;
        return false;
    }
    return ::unlinkat(fd, name, flags) == 0 || errno == ENOENT;
}

// Removes every name in the folder `fd` but its sub-folders, and answers the first
// sub-folder met, or an empty name once the folder is empty.
Result<std::string> clear_files(int fd) {
    for (;;) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return fail(last_os_error_text());
        DIR* dir = ::fdopendir(copy);
        if (dir == nullptr) {
            const int code = errno;
            ::close(copy);
            return fail(os_error_text(code));
        }
        // The copy shares the position of the folder's descriptor: each pass starts over.
        ::rewinddir(dir);
        bool removed = false;
        std::string folder;
        int code = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                code = errno;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                code = errno;
                break;
            }
            if (S_ISDIR(info.st_mode)) {
                folder = name;
                break;
            }
            if (!remove_name(fd, entry->d_name, 0)) {
                code = errno;
                break;
            }
            removed = true;
        }
        ::closedir(dir);
        if (code != 0) return fail(os_error_text(code));
        if (!folder.empty()) return folder;
        // Names removed while the folder was read may have hidden others: one more pass.
        if (!removed) return std::string();
    }
}

// Empties the folder `top` level by level with one folder open at a time, so neither the
// depth of a tree nor the descriptor limit bounds what can be removed. A sub-folder is
// opened without following a link, so a link that took its place meanwhile is refused
// rather than entered; the way back up is checked against the folder that was entered.
Result<void> remove_contents(int top) {
    std::vector<Level> levels;
    Descriptor current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (current.fd < 0) return fail(last_os_error_text());
    for (;;) {
        auto next = clear_files(current.fd);
        if (!next) return next.error();
        if (!next->empty()) {
            Descriptor child(open_folder(current.fd, *next));
            if (child.fd < 0) {
                if (errno == ENOENT) continue;
                return fail(last_os_error_text());
            }
            struct stat info {};
            if (::fstat(child.fd, &info) != 0) return fail(last_os_error_text());
            levels.push_back({*next, info.st_dev, info.st_ino});
            std::swap(current.fd, child.fd);
            continue;
        }
        if (levels.empty()) return {};
        const Level done = std::move(levels.back());
        levels.pop_back();
        const Level parent_level = levels.empty() ? Level{} : levels.back();
        Descriptor parent(levels.empty() ? ::fcntl(top, F_DUPFD_CLOEXEC, 0)
                                         : ::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) return fail(last_os_error_text());
        if (!levels.empty() && !same_folder(parent.fd, parent_level)) return fail(os_error_text(ENOENT));
        if (!remove_name(parent.fd, done.name.c_str(), AT_REMOVEDIR)) return fail(last_os_error_text());
        std::swap(current.fd, parent.fd);
    }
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
    // What counts as "nothing there": a missing name, a link at the name or one that leads
    // out on the way (ELOOP, EXDEV), a file where a folder was expected.
    auto absent = [](int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EXDEV; };
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        if (absent(errno)) return std::optional<InputFile>();
        return fail(last_os_error_text());
    }
    // The levels above the name are resolved as writing resolves them: links that stay
    // inside the folder are followed, so what an installation wrote through one is found.
    const std::size_t slash = relative.find_last_of('/');
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (slash != std::string_view::npos) {
        const int parent = posix::open_beneath(dir.fd, std::string(relative.substr(0, slash)), O_PATH | O_DIRECTORY);
        if (parent < 0) {
            if (absent(errno)) return std::optional<InputFile>();
            return fail(last_os_error_text());
        }
        ::close(std::exchange(dir.fd, parent));
    }
    // O_NONBLOCK: a named pipe at the name must not hold the check up.
    Descriptor next(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (next.fd < 0) {
        const int code = errno;
        if (absent(code) || code == EISDIR) return std::optional<InputFile>();
        // A file there that this user may not read is not what was installed; a folder
        // that cannot be searched is a failure.
        struct stat there {};
        if (code == EACCES && ::fstatat(dir.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            return std::optional<InputFile>();
        }
        return fail(os_error_text(code));
    }
    struct stat info {};
    if (::fstat(next.fd, &info) != 0) return fail(last_os_error_text());
    if (!S_ISREG(info.st_mode)) return std::optional<InputFile>();
    const int fd = std::exchange(next.fd, -1);
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return std::optional<InputFile>(InputFile(fd, static_cast<std::uint64_t>(info.st_size)));
}

Result<void> remove_tree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(last_os_error_text());
    }
    if (S_ISDIR(info.st_mode)) {
        Descriptor dir(open_folder(AT_FDCWD, path));
        if (dir.fd < 0) return fail(last_os_error_text());
        if (auto emptied = remove_contents(dir.fd); !emptied) return emptied;
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
    return {};
}

}  // namespace velmora::platform
