#include "platform/folder_lock.hpp"

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

std::string lock_folder() { return cache_folder() + "locks\\"; }

Result<FolderLock> FolderLock::acquire(const std::string& folder) {
    auto wide = win::to_path(folder);
    if (!wide) return wide.error();
    // The folder's final path: links followed, the spelling on disk.
    win::Handle directory(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory.valid()) return fail(win::text_of(::GetLastError()));
    std::vector<wchar_t> final_path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(directory.get(), final_path.data(),
                                                         static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return fail(win::text_of(::GetLastError()));
        if (length < final_path.size()) {
            final_path.resize(length);
            break;
        }
        final_path.resize(length + 1);
    }
    auto canonical = win::to_utf8(std::wstring_view(final_path.data(), final_path.size()));
    if (!canonical) return canonical.error();

    const std::string locks = lock_folder();
    if (auto made = create_folders(without_trailing_separators(locks)); !made) return made.error();
    auto path = win::to_wide(locks + folder_lock_name(*canonical));
    if (!path) return path.error();
    win::Handle file(::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(win::text_of(::GetLastError()));
    // The lock belongs to the handle, so two threads of one process exclude each other too;
    // without LOCKFILE_FAIL_IMMEDIATELY the call waits for the holder.
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return fail(win::text_of(::GetLastError()));
    }
    return FolderLock(win::to_field(file.release()));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

// Closing the handle releases the lock; a crashed holder releases it with its process.
FolderLock::~FolderLock() {
    if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
}

}  // namespace velmora::platform
