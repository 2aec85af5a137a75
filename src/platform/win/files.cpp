#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\" and "\\server\share\" name a root, which exists or cannot be made; so do their
// "\\?\" forms.
bool is_root(std::wstring_view path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        path.remove_prefix(8);  // "server\share" at most
        return std::count_if(path.begin(), path.end(), is_separator) <= 1;
    }
    if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    if (path.size() <= 3 && path.size() >= 2 && path[1] == L':') return true;
    if (!path.starts_with(L"\\\\")) return path.empty();
    std::size_t separators = 0;
    for (std::size_t i = 2; i < path.size(); ++i) separators += is_separator(path[i]) ? 1 : 0;
    return separators <= 1;
}

Result<void> create_folders_wide(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        std::size_t end = path.size();
        while (end > 0 && !is_separator(path[end - 1])) --end;
        std::wstring parent = path.substr(0, end);
        while (parent.size() > 1 && is_separator(parent.back()) && !is_root(parent)) parent.pop_back();
        if (!parent.empty() && parent != path && !is_root(parent)) {
            if (auto made = create_folders_wide(parent); !made) return made;
        }
        if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
        error = ::GetLastError();
    }
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        // A drive's root answers "access denied"; what counts is a folder being there.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    }
    return fail(os_error_text(static_cast<int>(error)));
}

std::string_view parent_of(std::string_view relative) {
    const std::size_t slash = relative.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

std::string_view name_of(std::string_view relative) {
    const std::size_t slash = relative.find_last_of('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

std::string link_text(std::string_view prefix) {
    return "\"" + std::string(prefix) + "\" is a link that leads outside the install folder";
}

// The folders from the contained folder down to one level, each held open while the walk
// goes on, so none of them can be renamed or replaced by a link meanwhile (the handles
// share reading and writing, never deletion).
class Walk {
public:
    // The folder's own path, as the system resolved it when the folder was opened, in the
    // "\\?\" form: no level is reinterpreted (trailing dots, device names), and long paths
    // work.
    static Result<Walk> from(HANDLE root) {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD got =
                ::GetFinalPathNameByHandleW(root, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
            if (got == 0) return fail(last_os_error_text());
            if (got < path.size()) {
                path.resize(got);
                break;
            }
            path.resize(got);
        }
        while (!path.empty() && is_separator(path.back())) path.pop_back();
        return Walk(std::move(path));
    }

    const std::wstring& path() const { return path_; }
    const std::string& shown() const { return shown_; }

    // Goes one level down into `level`, creating it when `create` says so.
    Result<void> down(std::string_view level, bool create) {
        if (level.empty() || level == ".") return {};
        if (!shown_.empty()) shown_ += '/';
        shown_ += level;
        if (level == "..") return fail(link_text(shown_));
        auto wide = win::to_wide(level);
        if (!wide) return wide.error();
        std::wstring next = path_ + L"\\" + *wide;
        auto open = [&next] {
            return win::Handle(::CreateFileW(next.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        };
        win::Handle handle = open();
        if (!handle.valid() && create && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!::CreateDirectoryW(next.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                return fail(last_os_error_text());
            }
            handle = open();
        }
        if (!handle.valid()) return fail(last_os_error_text());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(handle.get(), &info)) return fail(last_os_error_text());
        // Every reparse point counts: a junction or symbolic link is never followed here.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(link_text(shown_));
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(os_error_text(ERROR_DIRECTORY));
        path_ = std::move(next);
        held_.push_back(std::move(handle));
        return {};
    }

    Result<void> down_all(std::string_view relative, bool create) {
        while (!relative.empty()) {
            const std::size_t slash = relative.find('/');
            if (auto went = down(relative.substr(0, slash), create); !went) return went;
            relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        }
        return {};
    }

private:
    explicit Walk(std::wstring path) : path_(std::move(path)) {}
    std::wstring path_;
    std::string shown_;
    std::vector<win::Handle> held_;
};

// Removes what is at `path` itself: a link, never its target; one name of a file with
// several.
Result<void> remove_item(const std::wstring& path, DWORD attributes) {
    const BOOL removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    if (!removed) return fail(last_os_error_text());
    return {};
}

}  // namespace

bool nothing_at(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return false;
    // The attributes of the item itself: a dangling link is something.
    if (::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool something_at(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return false;
    // Opened for its attributes only, links followed, as the file system resolves the name.
    win::Handle item(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return item.valid();
}

ItemKind item_kind(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return ItemKind::other;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ItemKind::nothing : ItemKind::other;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ItemKind::other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ItemKind::folder : ItemKind::file;
}

Result<void> create_folders(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    if (wide->empty()) return fail(os_error_text(ERROR_PATH_NOT_FOUND));
    return create_folders_wide(*wide);
}

std::string without_trailing_separators(std::string path) {
    auto root = [&path] { return path.size() == 3 && path[1] == ':'; };
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && !root()) path.pop_back();
    return path;
}

Result<OutputFile> OutputFile::create(const std::string& path, std::uint32_t) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    return OutputFile(win::to_field(handle));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
}

Result<void> OutputFile::write(std::span<const std::byte> data) {
    if (handle_ == no_handle) return fail(os_error_text(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), std::size_t{1} << 30));
        DWORD written = 0;
        if (!::WriteFile(win::from_field(handle_), data.data(), piece, &written, nullptr)) {
            return fail(last_os_error_text());
        }
        if (written == 0) return fail(os_error_text(ERROR_DISK_FULL));
        data = data.subspan(written);
    }
    return {};
}

// Windows files carry no permission bits of this kind: a file stays writable by its owner
// under the folder's inherited access rules, which is what the next update needs.
Result<void> OutputFile::set_mode(std::uint32_t) {
    if (handle_ == no_handle) return fail(os_error_text(ERROR_INVALID_HANDLE));
    return {};
}

Result<void> OutputFile::close() {
    if (handle_ == no_handle) return {};
    if (!::CloseHandle(win::from_field(std::exchange(handle_, no_handle)))) return fail(last_os_error_text());
    return {};
}

Result<ContainedFolder> ContainedFolder::open(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    // The folder itself may be reached through links, as the caller named it; what lies
    // beneath it is walked without following any. No deletion is shared, so the folder
    // cannot be renamed away while files are written beneath it.
    win::Handle handle(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return fail(last_os_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return fail(last_os_error_text());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(os_error_text(ERROR_DIRECTORY));
    return ContainedFolder(win::to_field(handle.release()), 0);
}

ContainedFolder::ContainedFolder(ContainedFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle)), creation_mask_(other.creation_mask_) {}

ContainedFolder& ContainedFolder::operator=(ContainedFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
        handle_ = std::exchange(other.handle_, no_handle);
        creation_mask_ = other.creation_mask_;
    }
    return *this;
}

ContainedFolder::~ContainedFolder() {
    if (handle_ != no_handle) ::CloseHandle(win::from_field(handle_));
}

Result<void> ContainedFolder::create_folders(std::string_view relative) {
    auto walk = Walk::from(win::from_field(handle_));
    if (!walk) return walk.error();
    return walk->down_all(relative, true);
}

Result<OutputFile> ContainedFolder::create_file(std::string_view relative, std::optional<std::uint32_t>) {
    auto walk = Walk::from(win::from_field(handle_));
    if (!walk) return walk.error();
    const std::string_view name = name_of(relative);
    if (auto parents = walk->down_all(parent_of(relative), true); !parents) return parents.error();
    // A name that ends with a separator (or is only dots) names no file.
    if (name.empty() || name == "." || name == "..") return fail(os_error_text(ERROR_INVALID_NAME));
    auto wide_name = win::to_wide(name);
    if (!wide_name) return wide_name.error();
    const std::wstring path = walk->path() + L"\\" + *wide_name;

    auto create_new = [&path] {
        return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    };
    HANDLE created = create_new();
    if (created != INVALID_HANDLE_VALUE) return OutputFile(win::to_field(created));
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
        return fail(os_error_text(static_cast<int>(error)));
    }

    // Something is there. A plain file with no other name is emptied in place; a link
    // (symbolic link, junction or other reparse point) or a file with other names is
    // replaced by a new file; a folder stays and the file cannot be made.
    win::Handle there(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!there.valid())
        return fail(error == ERROR_ACCESS_DENIED ? os_error_text(ERROR_ACCESS_DENIED) : last_os_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(there.get(), &info)) return fail(last_os_error_text());
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(os_error_text(ERROR_ACCESS_DENIED));
    if (!link && info.nNumberOfLinks <= 1) {
        // Reopened from the handle just examined, so the file emptied is the one looked at.
        HANDLE writing = ::ReOpenFile(there.get(), GENERIC_WRITE, FILE_SHARE_READ, 0);
        if (writing == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
        OutputFile file(win::to_field(writing));
        if (!::SetEndOfFile(writing)) return fail(last_os_error_text());
        return file;
    }
    there.reset();
    if (auto removed = remove_item(path, info.dwFileAttributes); !removed) return removed.error();
    // Whatever appears at the name in between makes the exclusive creation fail.
    created = create_new();
    if (created == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    return OutputFile(win::to_field(created));
}

Result<void> ContainedFolder::write_file(std::string_view relative, std::string_view content) {
    auto file = create_file(relative, std::nullopt);
    if (!file) return file.error();
    if (auto written = file->write(std::as_bytes(std::span(content.data(), content.size()))); !written) return written;
    return file->close();
}

}  // namespace velmora::platform
