// A file that one call at a time may hold, across threads and processes, for what a call
// leaves in the cache folder for a later one (a download's received part). The lock is
// taken without waiting: a second caller goes without the file rather than share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace velmora::platform {

class LockedFile {
public:
    // Opens `path`, created empty when absent, and takes its lock: nullopt when another
    // holder has it (or it is being removed). A file removed by its holder between the open
    // and the lock is never returned. Failures are OS texts.
    static Result<std::optional<LockedFile>> open(const std::string& path);

    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    Result<std::uint64_t> size() const;
    // Fills `into` from `offset`; a file that ends first fails.
    Result<void> read(std::uint64_t offset, std::span<std::byte> into) const;
    // Cuts or extends the file to `size` bytes.
    Result<void> resize(std::uint64_t size);
    // Writes at the end.
    Result<void> append(std::span<const std::byte> bytes);
    // Removes the file's name and lets the file go; the lock ends with it.
    Result<void> remove();

private:
    using Handle = std::intptr_t;
    static constexpr Handle no_handle = -1;
    LockedFile(Handle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void close() noexcept;
    Handle handle_ = no_handle;
    std::string path_;
};

}  // namespace velmora::platform
