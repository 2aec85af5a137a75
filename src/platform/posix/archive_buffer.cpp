#include "platform/archive_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/os_error.hpp"

namespace velmora::platform {

namespace {

constexpr std::size_t initial_capacity = std::size_t{1} << 20;

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

std::size_t round_up_to_page(std::size_t n) noexcept {
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

}  // namespace

std::string archive_too_large_text(std::uint64_t max_bytes) {
    return "archive too large: it exceeds the limit of " + std::to_string(max_bytes) + " bytes";
}

ArchiveBuffer::ArchiveBuffer(std::uint64_t max_bytes) noexcept : max_bytes_(max_bytes) {}

ArchiveBuffer::~ArchiveBuffer() { release(); }

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      max_bytes_(other.max_bytes_) {}

ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        max_bytes_ = other.max_bytes_;
    }
    return *this;
}

void ArchiveBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

Result<void> ArchiveBuffer::append(std::span<const std::byte> bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > max_bytes_ - std::min<std::uint64_t>(size_, max_bytes_)) {
        return fail(archive_too_large_text(max_bytes_));
    }
    const std::size_t needed = size_ + bytes.size();
    if (needed > capacity_) {
        // Doubling keeps the number of remaps logarithmic; the untouched tail is address
        // space only. The kernel moves the pages when it must relocate, so nothing is copied.
        std::size_t wanted = std::max({needed, capacity_ * 2, initial_capacity});
        wanted = round_up_to_page(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, max_bytes_)));
        void* grown = data_ == nullptr
                          ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return fail(last_os_error_text());
#ifdef MADV_HUGEPAGE
        // Fewer page faults while a multi-gigabyte body streams in; advice only.
        ::madvise(grown, wanted, MADV_HUGEPAGE);
#endif
        data_ = static_cast<std::byte*>(grown);
        capacity_ = wanted;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = needed;
    return {};
}

}  // namespace velmora::platform
