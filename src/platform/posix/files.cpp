#include "platform/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"

namespace velmora::platform {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// umask(2) can only be read by setting it, which would race with file creation on other
// threads; /proc tells it without a change.
std::uint32_t process_umask() {
    std::uint32_t mask = 022;
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const std::string_view text(line);
        if (text.rfind("Umask:", 0) != 0) continue;
        const std::size_t first = text.find_first_not_of(" \t", 6);
        if (first == std::string_view::npos) break;
        unsigned value = 0;
        const auto parsed = std::from_chars(text.data() + first, text.data() + text.size(), value, 8);
        if (parsed.ec == std::errc{}) mask = value & 0777u;
        break;
    }
    std::fclose(status);
    return mask;
}

// Kernels before 5.6 and some sandboxes have no openat2: walk the levels one by one
// without following any link, which refuses links that stay inside as well. EXDEV for a
// level that is a link, as openat2 answers for one that leads out.
int open_by_walk(int root, const std::string& relative, int flags, mode_t mode) {
    auto link_is_there = [](int dir, const std::string& level) {
        struct stat info {};
        return ::fstatat(dir, level.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    };
    int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (dir >= 0) {
        const std::size_t slash = relative.find('/', start);
        const std::string level = relative.substr(start, slash - start);
        const bool last = slash == std::string::npos;
        const int level_flags = last ? flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? O_NOFOLLOW : 0)
                                     : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir, level.c_str(), level_flags, mode);
        int error = errno;
        if (fd < 0 && (error == ENOTDIR || error == ELOOP) && (!last || (flags & O_PATH) != 0) &&
            link_is_there(dir, level)) {
            error = EXDEV;
        }
        if (fd >= 0 && last && (flags & O_PATH) != 0) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
                ::close(fd);
                fd = -1;
                error = EXDEV;
            }
        }
        ::close(dir);
        if (last || fd < 0) {
            errno = error;
            return fd;
        }
        dir = fd;
        start = slash + 1;
    }
    return -1;
}

}  // namespace

int posix::open_beneath(int root, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR) {
            if (fd < 0 && errno == ENOSYS) return open_by_walk(root, relative, flags, mode);
            return static_cast<int>(fd);
        }
    }
}

namespace {

using posix::Descriptor;
using posix::open_beneath;

std::string_view parent_of(std::string_view relative) {
    const std::size_t slash = relative.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

std::string_view name_of(std::string_view relative) {
    const std::size_t slash = relative.find_last_of('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The text for a path that leaves the folder through a link: names the first level that
// does (an absolute link counts, even one that points back inside).
std::string leads_outside_text(int root, std::string_view relative) {
    std::size_t end = 0;
    while (end != std::string_view::npos) {
        end = relative.find('/', end + 1);
        const std::string prefix(relative.substr(0, end));
        const int fd = open_beneath(root, prefix, O_PATH);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EXDEV) return "\"" + prefix + "\" is a link that leads outside the install folder";
    }
    return "\"" + std::string(relative) + "\" leads outside the install folder through a link";
}

// A name for a replacement file beside the one it replaces, unlikely to exist already.
std::string replacement_name(std::string_view name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char digits[17];
    const auto end = std::to_chars(digits, digits + 16, random(), 16).ptr;
    return "." + std::string(name.substr(0, 64)) + ".velmora-" + std::string(digits, end);
}

}  // namespace

bool nothing_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool something_at(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

ItemKind item_kind(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? ItemKind::nothing : ItemKind::other;
    if (S_ISDIR(info.st_mode)) return ItemKind::folder;
    return S_ISREG(info.st_mode) ? ItemKind::file : ItemKind::other;
}

Result<void> create_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

Result<OutputFile> OutputFile::create(const std::string& path, std::uint32_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(last_os_error_text());
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ != no_handle) ::close(fd_of(handle_));
}

Result<void> OutputFile::write(std::span<const std::byte> data) {
    if (handle_ == no_handle) return fail(os_error_text(EBADF));
    while (!data.empty()) {
        const ssize_t written = ::write(fd_of(handle_), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> OutputFile::set_mode(std::uint32_t mode) {
    if (::fchmod(fd_of(handle_), static_cast<mode_t>(mode)) != 0) return fail(last_os_error_text());
    return {};
}

Result<void> OutputFile::close() {
    if (handle_ == no_handle) return {};
    const int fd = fd_of(std::exchange(handle_, no_handle));
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

Result<ContainedFolder> ContainedFolder::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error_text());
    return ContainedFolder(fd, process_umask());
}

ContainedFolder::ContainedFolder(ContainedFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle)), creation_mask_(other.creation_mask_) {}

ContainedFolder& ContainedFolder::operator=(ContainedFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
        creation_mask_ = other.creation_mask_;
    }
    return *this;
}

ContainedFolder::~ContainedFolder() {
    if (handle_ != no_handle) ::close(fd_of(handle_));
}

Result<void> ContainedFolder::create_folders(std::string_view relative) {
    const int root = fd_of(handle_);
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    if (relative.empty()) return {};
    // Most folders exist already (or only the last level is missing): try the whole path
    // first and go level by level only when that fails.
    std::string path(relative);
    if (const int whole = open_beneath(root, path, O_PATH | O_DIRECTORY); whole >= 0) {
        ::close(whole);
        return {};
    }
    Descriptor parent(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (parent.fd < 0) return fail(last_os_error_text());
    std::size_t end = 0;
    while (end != std::string_view::npos) {
        end = relative.find('/', end + 1);
        const std::string prefix(relative.substr(0, end));
        int level = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
        if (level < 0 && errno == ENOENT) {
            const std::string name(name_of(prefix));
            if (::mkdirat(parent.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
            level = open_beneath(root, prefix, O_PATH | O_DIRECTORY);
        }
        if (level < 0) {
            if (errno == EXDEV) return fail(leads_outside_text(root, prefix));
            return fail(last_os_error_text());
        }
        Descriptor next(level);
        std::swap(parent.fd, next.fd);
    }
    return {};
}

Result<OutputFile> ContainedFolder::create_file(std::string_view relative, std::optional<std::uint32_t> archive_mode) {
    const int root = fd_of(handle_);
    // A name that ends with a separator names a folder level: no file can be made there.
    if (relative.empty() || relative.back() == '/') {
        if (auto made = create_folders(parent_of(relative.substr(0, relative.find_last_not_of('/') + 1))); !made) {
            return made.error();
        }
        return fail(os_error_text(EISDIR));
    }
    const std::string path(relative);
    const std::uint32_t wanted = archive_mode ? ((*archive_mode & 0777u) & ~creation_mask_) | 0200u : 0;
    const auto creation_mode = static_cast<mode_t>(archive_mode ? (*archive_mode & 0777u) | 0200u : 0666u);
    // The mask may take the owner's write bit that the archive mode keeps.
    const bool created_as_wanted = !archive_mode || (creation_mask_ & 0200u) == 0;

    int fd = open_beneath(root, path, O_WRONLY | O_CREAT | O_EXCL, creation_mode);
    if (fd < 0 && errno == ENOENT) {
        if (auto made = create_folders(parent_of(relative)); !made) return made.error();
        fd = open_beneath(root, path, O_WRONLY | O_CREAT | O_EXCL, creation_mode);
    }
    if (fd >= 0) {
        OutputFile file(fd);
        if (!created_as_wanted) {
            if (auto set = file.set_mode(wanted); !set) return set.error();
        }
        return file;
    }
    if (errno == EXDEV) return fail(leads_outside_text(root, path));
    if (errno != EEXIST) return fail(last_os_error_text());

    // Something is there. A plain file with no other name is emptied in place; a link,
    // a file with other names, one this user may not write, or anything else that is no
    // folder is replaced.
    fd = open_beneath(root, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        OutputFile file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) return fail(last_os_error_text());
        if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
            if (::ftruncate(fd, 0) != 0) return fail(last_os_error_text());
            if (archive_mode && (info.st_mode & 07777u) != wanted) {
                if (auto set = file.set_mode(wanted); !set) return set.error();
            }
            return file;
        }
    } else if (errno == EXDEV) {
        return fail(leads_outside_text(root, path));
    } else if (errno != ELOOP && errno != ENXIO && errno != EACCES) {
        return fail(last_os_error_text());
    }

    const std::string parent_path(parent_of(relative));
    Descriptor parent(parent_path.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0)
                                          : open_beneath(root, parent_path, O_PATH | O_DIRECTORY));
    if (parent.fd < 0) return fail(errno == EXDEV ? leads_outside_text(root, parent_path) : last_os_error_text());
    const std::string name(name_of(relative));
    struct stat there {};
    if (::fstatat(parent.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
        return fail(os_error_text(EISDIR));
    }
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = replacement_name(name);
        fd = ::openat(parent.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return fail(last_os_error_text());
        }
        OutputFile file(fd);
        if (::renameat(parent.fd, temporary.c_str(), parent.fd, name.c_str()) != 0) {
            const std::string text = last_os_error_text();
            ::unlinkat(parent.fd, temporary.c_str(), 0);
            return fail(text);
        }
        if (!created_as_wanted) {
            if (auto set = file.set_mode(wanted); !set) return set.error();
        }
        return file;
    }
}

Result<void> ContainedFolder::write_file(std::string_view relative, std::string_view content) {
    auto file = create_file(relative, std::nullopt);
    if (!file) return file.error();
    if (auto written = file->write(std::as_bytes(std::span(content.data(), content.size()))); !written) return written;
    return file->close();
}

}  // namespace velmora::platform
