// A growable region of memory that holds one downloaded archive as a single span.
// It grows only as bytes arrive (never from a length a server announces), without the
// copy peaks of a doubling vector, and refuses to grow past a fixed bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace velmora::platform {

class ArchiveBuffer {
public:
    explicit ArchiveBuffer(std::uint64_t max_bytes = settings::max_archive_bytes) noexcept;
    ~ArchiveBuffer();
    ArchiveBuffer(ArchiveBuffer&& other) noexcept;
    ArchiveBuffer& operator=(ArchiveBuffer&& other) noexcept;
    ArchiveBuffer(const ArchiveBuffer&) = delete;
    ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;

    // Appends `bytes` at the end. Fails, leaving the content as it was, when the total
    // would pass the bound or the system has no memory to give.
    Result<void> append(std::span<const std::byte> bytes);

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    // Bytes of address space held; pages not yet written cost no memory.
    std::size_t capacity() const noexcept { return capacity_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }

private:
    void release() noexcept;

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t max_bytes_ = 0;
};

// The text of the error for a body past `max_bytes`.
std::string archive_too_large_text(std::uint64_t max_bytes);

}  // namespace velmora::platform
