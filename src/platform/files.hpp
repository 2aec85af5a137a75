// The file operations game installation needs, so the unpacking code stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace velmora::platform {

// True when nothing at all is at `path` (a dangling link counts as something).
bool nothing_at(const std::string& path);

// Creates `path` with every missing parent; an existing folder is fine.
Result<void> create_folders(const std::string& path);

std::string without_trailing_separators(std::string path);

// The folder that holds `path`.
std::string parent_folder(const std::string& path);

// The process's file-creation mask, read without changing it.
std::uint32_t process_umask();

// A file being written: created, or truncated when it exists. Failures are OS texts.
class OutputFile {
public:
    // `mode` is the mode a new file gets (before the umask); an existing file keeps its own.
    static Result<OutputFile> create(const std::string& path, std::uint32_t mode = 0666);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    Result<void> write(std::span<const std::byte> data);

    // Applies permission bits recorded in an archive: only rwx, as `umask` allows, and
    // always writable by the owner so that the next update can rewrite the file. Never
    // setuid, setgid or sticky.
    Result<void> apply_archive_mode(std::uint32_t unix_mode, std::uint32_t umask);

    Result<void> set_mode(std::uint32_t mode);

    Result<void> close();

private:
    explicit OutputFile(int handle) : handle_(handle) {}
    int handle_ = -1;
};

// Creates or truncates `path` and writes `content` into it.
Result<void> write_small_file(const std::string& path, std::string_view content);

}  // namespace velmora::platform
