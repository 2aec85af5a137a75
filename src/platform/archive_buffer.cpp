// What the archive buffer does the same on every system; the backends hold the memory,
// the files and their mappings.
#include "platform/archive_buffer.hpp"

#include <string>
#include <utility>

namespace velmora::platform {

std::string archive_too_large_text(std::uint64_t max_bytes) {
    return "archive too large: it exceeds the limit of " + std::to_string(max_bytes) + " bytes";
}

ArchiveBuffer::~ArchiveBuffer() { release(); }

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&& other) noexcept
    : limits_(std::move(other.limits_)),
      size_(std::exchange(other.size_, 0)),
      staging_(std::exchange(other.staging_, nullptr)),
      staged_(std::exchange(other.staged_, 0)),
      file_(std::exchange(other.file_, -1)),
      spilled_(std::exchange(other.spilled_, false)),
      written_(std::exchange(other.written_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      memory_(std::exchange(other.memory_, nullptr)),
      memory_capacity_(std::exchange(other.memory_capacity_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = std::move(other.limits_);
        size_ = std::exchange(other.size_, 0);
        staging_ = std::exchange(other.staging_, nullptr);
        staged_ = std::exchange(other.staged_, 0);
        file_ = std::exchange(other.file_, -1);
        spilled_ = std::exchange(other.spilled_, false);
        written_ = std::exchange(other.written_, 0);
        mapped_ = std::exchange(other.mapped_, nullptr);
        memory_ = std::exchange(other.memory_, nullptr);
        memory_capacity_ = std::exchange(other.memory_capacity_, 0);
        mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
}

std::span<const std::byte> ArchiveBuffer::bytes() const noexcept {
    if (mapped_ == nullptr) return {};
    return {mapped_, static_cast<std::size_t>(size_)};
}

Result<void> ArchiveBuffer::flush_staged() {
    if (staged_ == 0) return {};
    if (auto written = write_out(staging_, staged_); !written) return written;
    staged_ = 0;
    return {};
}

}  // namespace velmora::platform
