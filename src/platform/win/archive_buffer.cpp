#include "platform/archive_buffer.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/storage.hpp"
#include "platform/win/handles.hpp"

// The Windows form: while the body stays within the budget it is held in a pagefile-backed
// section whose pages are committed as bytes arrive; past the budget it continues in a
// temporary file in the spill folder that the system deletes when its last handle closes
// (also when the launcher dies). Either is mapped for reading once whole. The header's
// `file_` holds the section or file handle; kernel handles keep their meaning in 32 bits.
namespace velmora::platform {

namespace {

int field_of(HANDLE handle) { return static_cast<int>(::HandleToLong(handle)); }
HANDLE handle_of(int field) { return ::LongToHandle(field); }

std::uint64_t granularity() {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

// A section can only be as large as it was made: it is made as large as the budget,
// bounded by the body's own bound and by the machine's memory (past which a body held
// "in memory" would only be paged out to the pagefile anyway).
std::uint64_t section_bytes(const ArchiveBufferLimits& limits) {
    const std::uint64_t physical = physical_memory_bytes();
    return std::min({limits.memory_bytes, limits.max_bytes, physical == 0 ? std::uint64_t{2} << 30 : physical});
}

// Maps `length` bytes of `section` from `offset` on; `view` is where they start.
struct View {
    void* base = nullptr;
    std::byte* at = nullptr;
    ~View() {
        if (base != nullptr) ::UnmapViewOfFile(base);
    }
};

Result<void> map_view(HANDLE section, DWORD access, std::uint64_t offset, std::size_t length, View& view) {
    static const std::uint64_t step = granularity();
    const std::uint64_t start = offset - offset % step;
    const auto span = static_cast<SIZE_T>(offset - start + length);
    view.base = ::MapViewOfFile(section, access, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), span);
    if (view.base == nullptr) return fail(last_os_error_text());
    view.at = static_cast<std::byte*>(view.base) + (offset - start);
    return {};
}

// A file only this buffer uses, removed by the system with its last handle.
HANDLE open_spill_file(const std::string& folder) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    auto wide_folder = win::to_wide(without_trailing_separators(folder));
    if (!wide_folder) {
        ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return INVALID_HANDLE_VALUE;
    }
    for (int attempt = 0;; ++attempt) {
        const std::wstring name = *wide_folder + L"\\archive-" + std::to_wstring(random()) + L".tmp";
        HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS || attempt >= 8) return file;
    }
}

Result<void> write_file(HANDLE file, const std::byte* data, std::size_t length) {
    while (length > 0) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(length, std::size_t{1} << 30));
        DWORD written = 0;
        if (!::WriteFile(file, data, piece, &written, nullptr)) return fail(last_os_error_text());
        if (written == 0) return fail(os_error_text(ERROR_DISK_FULL));
        data += written;
        length -= written;
    }
    return {};
}

}  // namespace

ArchiveBufferLimits archive_buffer_limits() {
    ArchiveBufferLimits limits;
    limits.memory_bytes = memory_budget();
    limits.spill_folder = cache_folder();
    return limits;
}

ArchiveBuffer::ArchiveBuffer(ArchiveBufferLimits limits) noexcept : limits_(std::move(limits)) {
    limits_.memory_bytes = section_bytes(limits_);
}

void ArchiveBuffer::release() noexcept {
    if (staging_ != nullptr) ::VirtualFree(staging_, 0, MEM_RELEASE);
    // The view goes first: a file still mapped would not be deleted with its handle.
    if (mapped_ != nullptr) ::UnmapViewOfFile(mapped_);
    if (file_ != -1) ::CloseHandle(handle_of(file_));
    staging_ = nullptr;
    mapped_ = nullptr;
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
        void* staging = ::VirtualAlloc(nullptr, staging_bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (staging == nullptr) return fail(last_os_error_text());
        staging_ = static_cast<std::byte*>(staging);
    }
    if (file_ == -1 && size_ + bytes.size() <= limits_.memory_bytes) {
        // Reserved, not committed: pages are charged as they are filled.
        const std::uint64_t reserve = limits_.memory_bytes;
        HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                              static_cast<DWORD>(reserve >> 32), static_cast<DWORD>(reserve), nullptr);
        if (section == nullptr) return fail(last_os_error_text());
        file_ = field_of(section);
    }
    if (!spilled_ && size_ + bytes.size() > limits_.memory_bytes) {
        if (auto started = start_spill(); !started) return started;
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

// Moves what the section holds into a new file in the spill folder, which takes every
// write from then on. What is staged stays staged.
Result<void> ArchiveBuffer::start_spill() {
    if (auto folder = create_folders(without_trailing_separators(limits_.spill_folder)); !folder) return folder;
    win::Handle file(open_spill_file(limits_.spill_folder));
    if (!file.valid()) return fail(last_os_error_text());
    if (file_ != -1) {
        constexpr std::uint64_t piece = std::uint64_t{64} << 20;
        for (std::uint64_t at = 0; at < written_; at += piece) {
            const auto length = static_cast<std::size_t>(std::min(piece, written_ - at));
            View view;
            // Back to memory only on failure: the content stays as it was.
            if (auto mapped = map_view(handle_of(file_), FILE_MAP_READ, at, length, view); !mapped) return mapped;
            if (auto copied = write_file(file.get(), view.at, length); !copied) return copied;
        }
        ::CloseHandle(handle_of(file_));
    }
    file_ = field_of(file.release());
    spilled_ = true;
    return {};
}

Result<void> ArchiveBuffer::write_out(const std::byte* data, std::size_t length) {
    if (spilled_) {
        if (auto written = write_file(handle_of(file_), data, length); !written) return written;
        written_ += length;
        return {};
    }
    View view;
    if (auto mapped = map_view(handle_of(file_), FILE_MAP_WRITE, written_, length, view); !mapped) return mapped;
    if (::VirtualAlloc(view.at, length, MEM_COMMIT, PAGE_READWRITE) == nullptr) return fail(last_os_error_text());
    std::memcpy(view.at, data, length);
    written_ += length;
    return {};
}

Result<void> ArchiveBuffer::finish() {
    if (file_ == -1) return {};
    if (auto flushed = flush_staged(); !flushed) return flushed;
    ::VirtualFree(staging_, 0, MEM_RELEASE);
    staging_ = nullptr;
    HANDLE section = handle_of(file_);
    win::Handle file_section;
    if (spilled_) {
        file_section.reset(::CreateFileMappingW(handle_of(file_), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!file_section.valid()) return fail(last_os_error_text());
        section = file_section.get();
    }
    void* mapped = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size_));
    if (mapped == nullptr) return fail(last_os_error_text());
    if (spilled_) {
        // Read front to back: ask for the pages ahead of time.
        WIN32_MEMORY_RANGE_ENTRY range{mapped, static_cast<SIZE_T>(size_)};
        ::PrefetchVirtualMemory(::GetCurrentProcess(), 1, &range, 0);
    } else {
        // The view keeps the section; the spill file's handle stays until the view goes,
        // so that the system can delete the file then.
        ::CloseHandle(section);
        file_ = -1;
    }
    mapped_ = static_cast<std::byte*>(mapped);
    return {};
}

}  // namespace velmora::platform
