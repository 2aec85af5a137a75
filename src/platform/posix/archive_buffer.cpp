#include "platform/archive_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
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
#include "platform/posix/descriptors.hpp"
#include "platform/storage.hpp"

namespace velmora::platform {

namespace {

// Anonymous memory for a body grows by doubling from here, in whole pages.
constexpr std::size_t first_memory_bytes = std::size_t{1} << 20;

void* map_anonymous(std::size_t bytes) noexcept {
    return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

std::size_t round_up_to_page(std::uint64_t n) noexcept {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t size = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    return static_cast<std::size_t>((n + size - 1) / size * size);
}

// Reads `length` bytes from the start of `file` into `into`.
Result<void> read_whole(int file, std::byte* into, std::uint64_t length) {
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(
            file, into + done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, std::uint64_t{1} << 30)),
            static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error_text());
        if (got == 0) return fail(os_error_text(EIO));
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Copies the first `length` bytes of `from` to the end of `to`, in the kernel.
Result<void> copy_file(int from, int to, std::uint64_t length) {
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < length) {
        const std::uint64_t left = length - static_cast<std::uint64_t>(offset);
        const ssize_t copied = ::sendfile(to, from, &offset, std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return fail(last_os_error_text());
        if (copied == 0) return fail(os_error_text(ENOSPC));
    }
    return {};
}

}  // namespace

// A file with no name in `folder`: O_TMPFILE where the file system has it, else a unique
// name unlinked at once.
int posix::open_unnamed_file(const std::string& folder) {
    const int file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file != -1) return file;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    std::string name = without_trailing_separators(folder) + "/archive-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named == -1) return -1;
    ::unlink(name.c_str());
    return named;
}

ArchiveBufferLimits archive_buffer_limits() {
    ArchiveBufferLimits limits;
    limits.memory_bytes = memory_budget();
    limits.spill_folder = cache_folder();
    rlimit file_size{};
    if (::getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur != RLIM_INFINITY) {
        limits.file_bytes = file_size.rlim_cur;
    }
    return limits;
}

ArchiveBuffer::ArchiveBuffer(ArchiveBufferLimits limits) noexcept : limits_(std::move(limits)) {}

void ArchiveBuffer::release() noexcept {
    if (staging_ != nullptr) ::munmap(staging_, staging_bytes);
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_bytes_ > 0 ? mapped_bytes_ : static_cast<std::size_t>(size_));
    if (memory_ != nullptr) ::munmap(memory_, memory_capacity_);
    if (file_ != -1) ::close(file_);
    staging_ = nullptr;
    mapped_ = nullptr;
    memory_ = nullptr;
    memory_capacity_ = 0;
    mapped_bytes_ = 0;
    file_ = -1;
    spilled_ = false;
    size_ = 0;
    staged_ = 0;
    written_ = 0;
}

Result<void> ArchiveBuffer::append(std::span<const std::byte> bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > limits_.max_bytes - std::min(size_, limits_.max_bytes)) {
        return fail(archive_too_large_text(limits_.max_bytes));
    }
    if (staging_ == nullptr) {
        void* staging = map_anonymous(staging_bytes);
        if (staging == MAP_FAILED) return fail(last_os_error_text());
        staging_ = static_cast<std::byte*>(staging);
    }
    const std::uint64_t needed = size_ + bytes.size();
    if (!spilled_ && needed > limits_.memory_bytes) {
        if (auto started = start_spill(); !started) return started;
    } else if (!spilled_ && (memory_ != nullptr || needed > limits_.file_bytes)) {
        // Within the budget but past the file-size limit: anonymous memory.
        if (auto held = move_to_memory(needed); !held) return held;
        std::memcpy(memory_ + size_, bytes.data(), bytes.size());
        size_ = needed;
        return {};
    } else if (file_ == -1) {
        file_ = ::memfd_create("velmora-archive", MFD_CLOEXEC);
        if (file_ == -1) return fail(last_os_error_text());
    }
    if (staged_ + bytes.size() > staging_bytes) {
        if (auto flushed = flush_staged(); !flushed) return flushed;
    }
    if (bytes.size() >= staging_bytes) {
        if (auto written = write_out(bytes.data(), bytes.size()); !written) return written;
    } else {
        std::memcpy(staging_ + staged_, bytes.data(), bytes.size());
        staged_ += bytes.size();
    }
    size_ += bytes.size();
    return {};
}

// Holds the body in anonymous memory with room for `needed` bytes: what the in-memory file
// and the staging area hold moves there first. The content stays as it was on failure.
Result<void> ArchiveBuffer::move_to_memory(std::uint64_t needed) {
    if (memory_ != nullptr) return grow_memory(needed);
    if (auto grown = grow_memory(needed); !grown) return grown;
    if (file_ != -1) {
        if (auto read = read_whole(file_, memory_, written_); !read) {
            ::munmap(memory_, memory_capacity_);
            memory_ = nullptr;
            memory_capacity_ = 0;
            return read;
        }
        ::close(file_);
        file_ = -1;
    }
    if (staged_ > 0) std::memcpy(memory_ + written_, staging_, staged_);
    staged_ = 0;
    written_ = 0;
    return {};
}

// Room for `needed` bytes in anonymous memory, doubling (within the budget) so that the
// moves stay few; the kernel moves pages rather than bytes when it must relocate.
Result<void> ArchiveBuffer::grow_memory(std::uint64_t needed) {
    if (needed <= memory_capacity_) return {};
    const std::uint64_t doubled = std::max<std::uint64_t>(std::uint64_t{memory_capacity_} * 2, first_memory_bytes);
    const std::size_t wanted = round_up_to_page(std::max(needed, std::min(doubled, limits_.memory_bytes)));
    void* grown =
        memory_ == nullptr ? map_anonymous(wanted) : ::mremap(memory_, memory_capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return fail(last_os_error_text());
    memory_ = static_cast<std::byte*>(grown);
    memory_capacity_ = wanted;
    return {};
}

// Moves what the in-memory file (or anonymous memory) holds into a new unnamed file in
// the spill folder, which takes every write from then on. What is staged stays staged.
Result<void> ArchiveBuffer::start_spill() {
    if (auto folder = create_folders(without_trailing_separators(limits_.spill_folder)); !folder) return folder;
    const int file = posix::open_unnamed_file(limits_.spill_folder);
    if (file == -1) return fail(last_os_error_text());
    if (memory_ != nullptr) {
        file_ = file;  // held in anonymous memory, there was no file
        if (auto written = write_out(memory_, static_cast<std::size_t>(size_)); !written) {
            // Back to memory only: the content stays as it was.
            ::close(file_);
            file_ = -1;
            written_ = 0;
            return written;
        }
        ::munmap(memory_, memory_capacity_);
        memory_ = nullptr;
        memory_capacity_ = 0;
    } else if (file_ != -1) {
        if (auto copied = copy_file(file_, file, written_); !copied) {
            // Back to memory only: the content stays as it was.
            ::close(file);
            return copied;
        }
        ::close(file_);
    }
    file_ = file;
    spilled_ = true;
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

Result<void> ArchiveBuffer::finish() {
    if (memory_ != nullptr) {
        ::munmap(staging_, staging_bytes);
        staging_ = nullptr;
        mapped_ = std::exchange(memory_, nullptr);
        mapped_bytes_ = std::exchange(memory_capacity_, 0);
        return {};
    }
    if (file_ == -1) return {};
    if (auto flushed = flush_staged(); !flushed) return flushed;
    ::munmap(staging_, staging_bytes);
    staging_ = nullptr;
    // Held in memory, every page is there already: map them all at once rather than one
    // fault at a time. A spilled body is read front to back: read ahead generously, and let
    // pages already read leave first.
    const int populate = spilled_ ? 0 : MAP_POPULATE;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED | populate, file_, 0);
    if (mapped == MAP_FAILED) return fail(last_os_error_text());
    if (spilled_) ::madvise(mapped, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
    ::close(file_);  // the mapping keeps the file until it goes
    file_ = -1;
    mapped_ = static_cast<std::byte*>(mapped);
    return {};
}

}  // namespace velmora::platform
