// A span as long as a whole remote archive that costs memory only where bytes were
// written: the rest reads as zeros. Pieces fetched with Range requests are put at their
// own offsets, so the archive reader sees them where the archive has them. An archive past
// the memory budget is held, as a download past it is, in an unnamed sparse file in the
// spill folder, so that the records fetched for a repair cost disk, not memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/result.hpp"

namespace velmora::platform {

class SparseBuffer {
public:
    // `size` bytes, all zero; refused past largest_archive_bytes (archive_buffer.hpp) with
    // archive_too_large_text, and with the system's text when no room can be reserved.
    static Result<SparseBuffer> create(std::uint64_t size);

    // Puts `piece` at `offset`; the caller keeps it within bytes(). Failures (a full disk)
    // are the system's text.
#ifdef _WIN32
    Result<void> write(std::uint64_t offset, std::span<const std::byte> piece) {
        std::memcpy(data_ + offset, piece.data(), piece.size());
        return {};
    }
#else
    Result<void> write(std::uint64_t offset, std::span<const std::byte> piece);
#endif

    SparseBuffer() noexcept = default;
    SparseBuffer(SparseBuffer&& other) noexcept;
    SparseBuffer& operator=(SparseBuffer&& other) noexcept;
    SparseBuffer(const SparseBuffer&) = delete;
    SparseBuffer& operator=(const SparseBuffer&) = delete;
    ~SparseBuffer();

    std::span<const std::byte> bytes() const noexcept { return {data_, static_cast<std::size_t>(size_)}; }

private:
    void release() noexcept;
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
#ifdef _WIN32
    // Windows keeps its bytes in a sparse file mapped here.
    std::intptr_t file_ = -1;
    std::intptr_t mapping_ = -1;
#else
    // The spill file past the budget, written through the descriptor (a write through the
    // mapping would end the process on a full disk); -1 for anonymous memory.
    int file_ = -1;
#endif
};

}  // namespace velmora::platform
