#include "platform/archive_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/storage.hpp"

namespace velmora::platform {

namespace {

constexpr std::size_t initial_capacity = std::size_t{1} << 20;
// Once spilling, pieces gather here so the file sees one write per this many bytes.
constexpr std::size_t staging_bytes = std::size_t{1} << 20;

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

void* map_anonymous(std::size_t bytes) noexcept {
    return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// A file with no name in `folder`: O_TMPFILE where the file system has it, else a unique
// name unlinked at once.
int open_unnamed_file(const std::string& folder) {
    const int file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file != -1) return file;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    std::string name = without_trailing_separators(folder) + "/archive-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named == -1) return -1;
    ::unlink(name.c_str());
    return named;
}

}  // namespace

std::string archive_too_large_text(std::uint64_t max_bytes) {
    return "archive too large: it exceeds the limit of " + std::to_string(max_bytes) + " bytes";
}

ArchiveBufferLimits archive_buffer_limits() {
    ArchiveBufferLimits limits;
    limits.memory_bytes = memory_budget();
    limits.spill_folder = cache_folder();
    return limits;
}

ArchiveBuffer::ArchiveBuffer(ArchiveBufferLimits limits) noexcept : limits_(std::move(limits)) {}

ArchiveBuffer::~ArchiveBuffer() { release(); }

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&& other) noexcept
    : limits_(std::move(other.limits_)),
      size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      staged_(std::exchange(other.staged_, 0)),
      file_(std::exchange(other.file_, -1)),
      written_(std::exchange(other.written_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)) {}

ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = std::move(other.limits_);
        size_ = std::exchange(other.size_, 0);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        staged_ = std::exchange(other.staged_, 0);
        file_ = std::exchange(other.file_, -1);
        written_ = std::exchange(other.written_, 0);
        mapped_ = std::exchange(other.mapped_, nullptr);
    }
    return *this;
}

void ArchiveBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    if (mapped_ != nullptr) ::munmap(mapped_, static_cast<std::size_t>(size_));
    if (file_ != -1) ::close(file_);
    data_ = nullptr;
    mapped_ = nullptr;
    file_ = -1;
    size_ = 0;
    capacity_ = 0;
    staged_ = 0;
    written_ = 0;
}

std::span<const std::byte> ArchiveBuffer::bytes() const noexcept {
    if (mapped_ != nullptr) return {mapped_, static_cast<std::size_t>(size_)};
    if (spilled()) return {};
    return {data_, static_cast<std::size_t>(size_)};
}

Result<void> ArchiveBuffer::append(std::span<const std::byte> bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > limits_.max_bytes - std::min(size_, limits_.max_bytes)) {
        return fail(archive_too_large_text(limits_.max_bytes));
    }
    if (!spilled()) {
        if (size_ + bytes.size() <= limits_.memory_bytes) return grow_in_memory(bytes);
        if (auto started = start_spill(); !started) return started;
    }
    if (staged_ + bytes.size() > staging_bytes) {
        if (auto flushed = flush_staged(); !flushed) return flushed;
    }
    if (bytes.size() >= staging_bytes) {
        if (auto written = write_out(bytes.data(), bytes.size()); !written) return written;
    } else {
        std::memcpy(data_ + staged_, bytes.data(), bytes.size());
        staged_ += bytes.size();
    }
    size_ += bytes.size();
    return {};
}

Result<void> ArchiveBuffer::grow_in_memory(std::span<const std::byte> bytes) {
    const std::size_t needed = static_cast<std::size_t>(size_) + bytes.size();
    if (needed > capacity_) {
        // Doubling keeps the number of remaps logarithmic; the untouched tail is address
        // space only. The kernel moves the pages when it must relocate, so nothing is copied.
        std::size_t wanted = std::max({needed, capacity_ * 2, initial_capacity});
        wanted = round_up_to_page(static_cast<std::size_t>(
            std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(needed, limits_.memory_bytes))));
        void* grown = data_ == nullptr ? map_anonymous(wanted) : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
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

// Moves what memory holds into a new unnamed file, then keeps only a staging area in memory.
Result<void> ArchiveBuffer::start_spill() {
    if (auto folder = create_folders(without_trailing_separators(limits_.spill_folder)); !folder) return folder;
    const int file = open_unnamed_file(limits_.spill_folder);
    if (file == -1) return fail(last_os_error_text());
    void* staging = map_anonymous(staging_bytes);
    if (staging == MAP_FAILED) {
        const int error = errno;
        ::close(file);
        return fail(os_error_text(error));
    }
    file_ = file;
    if (auto written = write_out(data_, static_cast<std::size_t>(size_)); !written) {
        // Back to memory only: the content stays as it was.
        ::munmap(staging, staging_bytes);
        ::close(file_);
        file_ = -1;
        written_ = 0;
        return written;
    }
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = static_cast<std::byte*>(staging);
    capacity_ = staging_bytes;
    staged_ = 0;
    return {};
}

Result<void> ArchiveBuffer::write_out(const std::byte* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(file_, data, std::min<std::size_t>(length, std::size_t{1} << 30));
        if (written < 0 && errno == EINTR) continue;
        // The file system's own size bound is the largest body this machine can hold.
        if (written < 0 && errno == EFBIG) return fail(archive_too_large_text(written_));
        if (written < 0) return fail(last_os_error_text());
        if (written == 0) return fail(os_error_text(ENOSPC));
        data += written;
        length -= static_cast<std::size_t>(written);
        written_ += static_cast<std::uint64_t>(written);
    }
    return {};
}

Result<void> ArchiveBuffer::flush_staged() {
    if (staged_ == 0) return {};
    if (auto written = write_out(data_, staged_); !written) return written;
    staged_ = 0;
    return {};
}

Result<void> ArchiveBuffer::finish() {
    if (file_ == -1) return {};
    if (auto flushed = flush_staged(); !flushed) return flushed;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, file_, 0);
    if (mapped == MAP_FAILED) return fail(last_os_error_text());
    // Read front to back: read ahead generously, and let pages already read leave first.
    ::madvise(mapped, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    ::close(file_);  // the mapping keeps the file until it goes
    file_ = -1;
    mapped_ = static_cast<std::byte*>(mapped);
    return {};
}

}  // namespace velmora::platform
