// One downloaded archive as a single span. It grows only as bytes arrive (never from a
// length a server announces), in anonymous memory without the copy peaks of a doubling
// vector, while it stays within a memory budget. Past the budget it continues in an
// unnamed file in a spill folder, which is mapped for reading once the body is whole: the
// machine's memory no longer bounds the size of a game, and nothing of the file outlives
// the buffer (it has no name from the start, so not even a crash leaves it behind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/result.hpp"

namespace velmora::platform {

// Past any file system a cache folder sits on, and within what one mapping can span.
inline constexpr std::uint64_t largest_archive_bytes = std::uint64_t{1} << 46;

struct ArchiveBufferLimits {
    // Held in memory up to this many bytes; a body that grows past it moves to the file.
    std::uint64_t memory_bytes = std::numeric_limits<std::uint64_t>::max();
    // Where that file goes; created with its parents when first needed.
    std::string spill_folder;
    // Bodies past this are refused with archive_too_large_text.
    std::uint64_t max_bytes = largest_archive_bytes;
};

// The limits of this machine: its memory budget and the launcher's cache folder.
ArchiveBufferLimits archive_buffer_limits();

class ArchiveBuffer {
public:
    ArchiveBuffer() noexcept : ArchiveBuffer(ArchiveBufferLimits{}) {}
    explicit ArchiveBuffer(ArchiveBufferLimits limits) noexcept;
    ~ArchiveBuffer();
    ArchiveBuffer(ArchiveBuffer&& other) noexcept;
    ArchiveBuffer& operator=(ArchiveBuffer&& other) noexcept;
    ArchiveBuffer(const ArchiveBuffer&) = delete;
    ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;

    // Appends `bytes` at the end. Past the bound it fails and keeps the content as it was;
    // a failure of memory keeps it too. A failure of the file (its folder cannot be made,
    // the file system is full) is the system's text, and the buffer is done with.
    Result<void> append(std::span<const std::byte> bytes);

    // Ends the body: a spilled one is written out and mapped for reading. Call it after the
    // last append; from then on bytes() spans the whole body.
    Result<void> finish();

    // The whole body: in memory at any time, spilled only after finish() (empty before).
    std::span<const std::byte> bytes() const noexcept;
    std::uint64_t size() const noexcept { return size_; }
    bool spilled() const noexcept { return file_ != -1 || mapped_ != nullptr; }
    // Bytes of anonymous address space held; pages not yet written cost no memory.
    std::size_t capacity() const noexcept { return capacity_; }

private:
    Result<void> grow_in_memory(std::span<const std::byte> bytes);
    Result<void> start_spill();
    Result<void> write_out(const std::byte* data, std::size_t length);
    Result<void> flush_staged();
    void release() noexcept;

    ArchiveBufferLimits limits_;
    std::uint64_t size_ = 0;
    // In memory: the body. Spilling: what waits to be written to the file, in staging units.
    std::byte* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t staged_ = 0;
    int file_ = -1;
    std::uint64_t written_ = 0;
    // The file mapped for reading, after finish().
    std::byte* mapped_ = nullptr;
};

// The text of the error for a body past `max_bytes`.
std::string archive_too_large_text(std::uint64_t max_bytes);

}  // namespace velmora::platform
