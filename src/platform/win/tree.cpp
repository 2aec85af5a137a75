#include "platform/tree.hpp"

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {
namespace {

bool is_absent(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_DIRECTORY;
}

// Clears the read-only attribute of the item itself (never a link's target), as Explorer's
// delete does: a read-only file cannot be deleted, a read-only folder not removed.
Result<void> make_writable(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
    win::Handle item(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!item.valid()) return is_absent(::GetLastError()) ? Result<void>() : fail(last_os_error_text());
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(item.get(), FileBasicInfo, &basic, sizeof basic)) {
        return fail(last_os_error_text());
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Zero times leave the times as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (!::SetFileInformationByHandle(item.get(), FileBasicInfo, &basic, sizeof basic)) {
        return fail(last_os_error_text());
    }
    return {};
}

bool is_plain_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// One thing still to remove: a folder is listed first (its entries then go before it).
struct Pending {
    std::wstring path;
    DWORD attributes = 0;
    bool listed = false;
};

// Appends the entries of the folder `path` to `pending`, through one search handle that is
// closed before anything else happens.
Result<void> list_folder(const std::wstring& path, std::vector<Pending>& pending) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = path + L"\\*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (is_absent(::GetLastError())) return {};
        return fail(last_os_error_text());
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") pending.push_back({path + L"\\" + found.cFileName, found.dwFileAttributes});
    } while (::FindNextFileW(search, &found));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return fail(win::text_of(code));
    return {};
}

// Removes one name: a reparse point (symbolic link, junction) itself, with RemoveDirectoryW
// or DeleteFileW by what it was made as; a folder once it is empty.
Result<void> remove_item(const std::wstring& path, DWORD attributes) {
    if (auto writable = make_writable(path, attributes); !writable) return writable;
    const BOOL done =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!done && !is_absent(::GetLastError())) return fail(last_os_error_text());
    return {};
}

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(win::from_field(handle_));
        handle_ = std::exchange(other.handle_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ != -1) ::CloseHandle(win::from_field(handle_));
}

Result<std::size_t> InputFile::read(std::span<std::byte> out) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(win::from_field(handle_), out.data(), wanted, &got, nullptr)) return fail(last_os_error_text());
    return static_cast<std::size_t>(got);
}

Result<std::optional<InputFile>> open_contained_file(const std::string& folder, std::string_view relative) {
    std::string path = folder;
    // Every level below the folder is looked at, so none is a link or a junction.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        path += '\\';
        path += relative.substr(start, slash - start);
        auto wide = win::to_path(path);
        if (!wide) return wide.error();
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (is_absent(::GetLastError())) return std::optional<InputFile>();
            return fail(last_os_error_text());
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::optional<InputFile>();
        const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (slash == std::string_view::npos) {
            if (is_folder) return std::optional<InputFile>();
            win::Handle file(::CreateFileW(
                wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            if (!file.valid()) {
                if (is_absent(::GetLastError())) return std::optional<InputFile>();
                return fail(last_os_error_text());
            }
            BY_HANDLE_FILE_INFORMATION info{};
            if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_os_error_text());
            if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
                return std::optional<InputFile>();
            }
            const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
            return std::optional<InputFile>(InputFile(win::to_field(file.release()), size));
        }
        if (!is_folder) return std::optional<InputFile>();
        start = slash + 1;
    }
}

Result<void> remove_tree(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (is_absent(::GetLastError())) return {};
        return fail(last_os_error_text());
    }
    // Depth first with the work in a list rather than on the stack: however deep the tree,
    // one search handle at a time and no call per level.
    std::vector<Pending> pending;
    pending.push_back({std::move(wide).value(), attributes});
    while (!pending.empty()) {
        if (is_plain_folder(pending.back().attributes) && !pending.back().listed) {
            pending.back().listed = true;
            // A read-only folder is made writable before its entries go.
            const std::wstring folder = pending.back().path;
            if (auto writable = make_writable(folder, pending.back().attributes); !writable) return writable;
            pending.back().attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (auto listed = list_folder(folder, pending); !listed) return listed;
            continue;
        }
        if (auto removed = remove_item(pending.back().path, pending.back().attributes); !removed) return removed;
        pending.pop_back();
    }
    return {};
}

}  // namespace velmora::platform
