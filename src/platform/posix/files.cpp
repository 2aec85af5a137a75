#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

namespace velmora::platform {

bool nothing_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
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

std::string parent_folder(const std::string& path) {
    const std::string trimmed = without_trailing_separators(path);
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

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

Result<OutputFile> OutputFile::create(const std::string& path, std::uint32_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(last_os_error_text());
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(handle_);
}

Result<void> OutputFile::write(std::span<const std::byte> data) {
    if (handle_ < 0) return fail(os_error_text(EBADF));
    while (!data.empty()) {
        const ssize_t written = ::write(handle_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> OutputFile::apply_archive_mode(std::uint32_t unix_mode, std::uint32_t umask) {
    return set_mode(((unix_mode & 0777u) & ~umask) | 0200u);
}

Result<void> OutputFile::set_mode(std::uint32_t mode) {
    if (::fchmod(handle_, static_cast<mode_t>(mode)) != 0) return fail(last_os_error_text());
    return {};
}

Result<void> OutputFile::close() {
    if (handle_ < 0) return {};
    const int fd = std::exchange(handle_, -1);
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

Result<void> write_small_file(const std::string& path, std::string_view content) {
    auto file = OutputFile::create(path);
    if (!file) return file.error();
    if (auto written = file->write(std::as_bytes(std::span(content.data(), content.size()))); !written) return written;
    return file->close();
}

}  // namespace velmora::platform
