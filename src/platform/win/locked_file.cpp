#include "platform/locked_file.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

Result<std::optional<LockedFile>> LockedFile::open(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    // Shared for deletion, so the holder can remove the name while others have it open; a
    // name being removed refuses new opens, which is the same as a held lock here.
    win::Handle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING) return std::optional<LockedFile>();
        return fail(win::text_of(error));
    }
    // The lock belongs to the handle, so two calls of one process exclude each other too.
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<LockedFile>();
        return fail(win::text_of(error));
    }
    return std::optional<LockedFile>(LockedFile(win::to_field(file.release()), path));
}

void LockedFile::close() noexcept {
    if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
    handle_ = no_handle;
}

Result<std::uint64_t> LockedFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(win::from_field(handle_), &size)) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> LockedFile::read(std::uint64_t offset, std::span<std::byte> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        OVERLAPPED at{};
        const std::uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, std::size_t{1} << 30));
        if (!::ReadFile(win::from_field(handle_), into.data() + done, asked, &got, &at)) {
            return fail(last_os_error_text());
        }
        if (got == 0) return fail(win::text_of(ERROR_HANDLE_EOF));
        done += got;
    }
    return {};
}

Result<void> LockedFile::resize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(win::from_field(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<void> LockedFile::append(std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Offsets of all ones write at the end of the file.
        OVERLAPPED at{};
        at.Offset = MAXDWORD;
        at.OffsetHigh = MAXDWORD;
        DWORD written = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
        if (!::WriteFile(win::from_field(handle_), bytes.data() + done, asked, &written, &at)) {
            return fail(last_os_error_text());
        }
        if (written == 0) return fail(win::text_of(ERROR_DISK_FULL));
        done += written;
    }
    return {};
}

Result<void> LockedFile::remove() {
    // Marked for deletion through the held handle: the name goes when it closes, and no one
    // opens it meanwhile.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    const bool marked =
        ::SetFileInformationByHandle(win::from_field(handle_), FileDispositionInfo, &gone, sizeof gone) != 0;
    const std::string text = marked ? std::string() : last_os_error_text();
    close();
    if (!marked) return fail(text);
    return {};
}

}  // namespace velmora::platform
