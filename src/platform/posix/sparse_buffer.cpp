#include "platform/sparse_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/archive_buffer.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/posix/descriptors.hpp"

namespace velmora::platform {

Result<SparseBuffer> SparseBuffer::create(std::uint64_t size) {
    if (size > largest_archive_bytes) return fail(archive_too_large_text(largest_archive_bytes));
    SparseBuffer buffer;
    if (size == 0) return buffer;
    const ArchiveBufferLimits limits = archive_buffer_limits();
    if (size > limits.memory_bytes && size <= limits.file_bytes) {
        if (auto made = create_folders(without_trailing_separators(limits.spill_folder)); !made) return made.error();
        posix::Descriptor file(posix::open_unnamed_file(limits.spill_folder));
        if (file.fd < 0 || ::ftruncate(file.fd, static_cast<off_t>(size)) != 0) return fail(last_os_error_text());
        void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.fd, 0);
        if (data == MAP_FAILED) return fail(last_os_error_text());
        buffer.data_ = static_cast<std::byte*>(data);
        buffer.size_ = size;
        buffer.file_ = std::exchange(file.fd, -1);
        return buffer;
    }
    // Untouched pages of an anonymous mapping read as the kernel's one zero page; without
    // a reservation the size of a whole game costs nothing until written.
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) return fail(last_os_error_text());
    buffer.data_ = static_cast<std::byte*>(data);
    buffer.size_ = size;
    return buffer;
}

Result<void> SparseBuffer::write(std::uint64_t offset, std::span<const std::byte> piece) {
    if (file_ < 0) {
        std::memcpy(data_ + offset, piece.data(), piece.size());
        return {};
    }
    while (!piece.empty()) {
        const ssize_t written = ::pwrite(file_, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(written < 0 ? last_os_error_text() : os_error_text(ENOSPC));
        piece = piece.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

SparseBuffer::SparseBuffer(SparseBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, -1)) {}

SparseBuffer& SparseBuffer::operator=(SparseBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        file_ = std::exchange(other.file_, -1);
    }
    return *this;
}

SparseBuffer::~SparseBuffer() { release(); }

void SparseBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
    if (file_ >= 0) ::close(file_);
    data_ = nullptr;
    size_ = 0;
    file_ = -1;
}

}  // namespace velmora::platform
