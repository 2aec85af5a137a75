#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/commands.hpp"
#include "commands/install_download.hpp"
#include "commands/install_paths.hpp"
#include "core/text.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

namespace {

// Large pieces keep the write path to one system call per mebibyte.
constexpr std::size_t copy_chunk_bytes = std::size_t{1} << 20;

Result<void> make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    return {};
}

// True when nothing at all is at `path` (a dangling link counts as something).
bool nothing_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parent_of(const std::string& path) {
    const std::string trimmed = without_trailing_slashes(path);
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

// The process umask, read without changing it: umask(2) can only be read by setting it,
// which would race with file creation on other threads.
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (status == nullptr) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const std::string_view text(line);
        if (text.rfind("Umask:", 0) != 0) continue;
        const std::string_view digits = text.substr(text.find_first_not_of(" \t", 6));
        unsigned value = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
        if (parsed.ec == std::errc{}) mask = static_cast<mode_t>(value & 0777);
        break;
    }
    std::fclose(status);
    return mask;
}

Result<void> write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(platform::last_os_error_text());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> close_file(int fd) {
    if (::close(fd) != 0 && errno != EINTR) return fail(platform::last_os_error_text());
    return {};
}

class FileWriter {
public:
    explicit FileWriter(mode_t umask_bits) : umask_(umask_bits), chunk_(new std::byte[copy_chunk_bytes]) {}

    // Creates or truncates `path` and streams the entry into it.
    Result<void> write(const std::string& path, zip::EntryReader& reader, std::optional<std::uint32_t> unix_mode) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return fail(platform::last_os_error_text());
        if (unix_mode) {
            // Only the permission bits, as the umask allows, and always writable by the
            // owner so that the next update can rewrite the file. Never setuid, setgid
            // or sticky.
            const auto mode = static_cast<mode_t>(((*unix_mode & 0777u) & ~static_cast<unsigned>(umask_)) | 0200u);
            if (::fchmod(fd, mode) != 0) {
                Error error = fail(platform::last_os_error_text());
                ::close(fd);
                return error;
            }
        }
        if (auto copied = copy(fd, reader); !copied) {
            ::close(fd);
            return copied;
        }
        return close_file(fd);
    }

private:
    Result<void> copy(int fd, zip::EntryReader& reader) {
        std::byte* const chunk = chunk_.get();
        for (bool ended = false; !ended;) {
            std::size_t filled = 0;
            while (filled < copy_chunk_bytes) {
                auto got = reader.read({chunk + filled, copy_chunk_bytes - filled});
                if (!got) return got.error();
                if (*got == 0) {
                    ended = true;
                    break;
                }
                filled += *got;
            }
            if (filled > 0) {
                if (auto written = write_all(fd, chunk, filled); !written) return written;
            }
        }
        return {};
    }

    mode_t umask_;
    std::unique_ptr<std::byte[]> chunk_;
};

Result<void> unpack(const zip::Archive& archive, const std::string& folder) {
    FileWriter writer(current_umask());
    const std::vector<zip::Entry>& entries = archive.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        auto reader = archive.open_entry(i);
        if (!reader) return reader.error();

        const std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative) continue;
        const std::string target = folder + '/' + *relative;

        if (entry.is_folder) {
            if (auto made = make_folders(without_trailing_slashes(target)); !made) return made;
            continue;
        }
        const std::string parent = parent_of(target);
        if (nothing_at(parent)) {
            if (auto made = make_folders(parent); !made) return made;
        }
        if (auto written = writer.write(target, **reader, entry.unix_mode); !written) return written;
    }
    return {};
}

Result<void> write_stamp(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(platform::last_os_error_text());
    if (auto written = write_all(fd, reinterpret_cast<const std::byte*>(content.data()), content.size()); !written) {
        ::close(fd);
        return written;
    }
    return close_file(fd);
}

}  // namespace

std::string progress_payload(double percent) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, percent);
    return std::string(text, result.ptr);
}

Result<void> ArchiveDownload::on_head(const net::ResponseHead& head) {
    declared_ = head.content_length.value_or(0);
    return {};
}

Result<void> ArchiveDownload::on_body(std::span<const std::byte> piece) {
    if (auto appended = buffer_.append(piece); !appended) return appended;
    received_ += piece.size();
    if (declared_ > 0) {
        const double percent = static_cast<double>(received_) / static_cast<double>(declared_) * 100.0;
        return events_.emit(progress_event, progress_payload(percent));
    }
    return {};
}

Result<std::string> install_game(const Context& ctx, std::string_view url, std::string_view dest_path,
                                 std::string_view version) {
    ArchiveDownload download(ctx.events);
    if (auto fetched = net::fetch(url, download, ctx.fetch); !fetched) return fetched.error();

    const std::string folder(dest_path);
    if (folder.empty()) return fail(platform::os_error_text(ENOENT));
    if (nothing_at(folder)) {
        if (auto made = make_folders(without_trailing_slashes(folder)); !made) return made.error();
    }

    auto archive = zip::Archive::open(download.buffer().bytes());
    if (!archive) return archive.error();
    if (auto unpacked = unpack(*archive, without_trailing_slashes(folder)); !unpacked) return unpacked.error();

    const std::string stamp = folder + platform::path_separator + ".version";
    if (auto stamped = write_stamp(stamp, trim_unicode_whitespace(version)); !stamped) return stamped.error();
    return std::string("Installation terminée");
}

}  // namespace velmora::commands
