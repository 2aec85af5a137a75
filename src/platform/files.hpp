// The file operations game installation needs, so the unpacking code stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// True when nothing at all is at `path` (a dangling link counts as something).
bool nothing_at(const std::string& path);

// True when something is at `path` once links are followed; any failure (nothing there, a
// dangling link, no permission) counts as nothing. Opens, creates and changes nothing.
bool something_at(const std::string& path);

// What is at `path` itself, links not followed: a link (or anything else than a folder or
// a regular file) is `other`, and so is what cannot be looked at.
enum class ItemKind { nothing, folder, file, other };
ItemKind item_kind(const std::string& path);

// Creates `path` with every missing parent; an existing folder is fine.
Result<void> create_folders(const std::string& path);

std::string without_trailing_separators(std::string path);

// A file being written: created, or truncated when it exists. Failures are OS texts.
class OutputFile {
public:
    // `mode` is the mode a new file gets, as the system's file-creation mask allows; an
    // existing file keeps its own.
    static Result<OutputFile> create(const std::string& path, std::uint32_t mode = 0666);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    Result<void> write(std::span<const std::byte> data);

    Result<void> set_mode(std::uint32_t mode);

    Result<void> close();

private:
    friend class ContainedFolder;
    // The backend's own handle (a descriptor on POSIX, a HANDLE on Windows).
    using Handle = std::intptr_t;
    static constexpr Handle no_handle = -1;
    explicit OutputFile(Handle handle) : handle_(handle) {}
    Handle handle_ = no_handle;
};

// An existing folder that files are written beneath and never outside: no level of a
// relative path may lead out of it through a link, a link at the final name is replaced
// by the new file instead of being written through, and a file that has other names
// (hard links, possibly outside) is replaced rather than rewritten in place. Relative
// paths use "/" between levels.
class ContainedFolder {
public:
    static Result<ContainedFolder> open(const std::string& path);

    ContainedFolder(ContainedFolder&& other) noexcept;
    ContainedFolder& operator=(ContainedFolder&& other) noexcept;
    ContainedFolder(const ContainedFolder&) = delete;
    ContainedFolder& operator=(const ContainedFolder&) = delete;
    ~ContainedFolder();

    // Creates `relative` and every missing level above it; existing folders are fine.
    Result<void> create_folders(std::string_view relative);

    // Creates the file `relative` (its missing parent folders first), or empties the one
    // there. `archive_mode`: permission bits recorded in an archive, applied as rwx only,
    // as the file-creation mask allows, and always writable by the owner so that the next
    // update can rewrite the file; never setuid, setgid or sticky. Without it a new file
    // gets the default mode and an existing one keeps its own.
    Result<OutputFile> create_file(std::string_view relative, std::optional<std::uint32_t> archive_mode);

    // create_file, then `content` written and the file closed.
    Result<void> write_file(std::string_view relative, std::string_view content);

private:
    using Handle = std::intptr_t;
    static constexpr Handle no_handle = -1;
    ContainedFolder(Handle handle, std::uint32_t creation_mask) : handle_(handle), creation_mask_(creation_mask) {}
    Handle handle_ = no_handle;
    std::uint32_t creation_mask_ = 0;
};

}  // namespace velmora::platform
