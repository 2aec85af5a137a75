// Helpers the win/ backend files share: the one UTF-8/UTF-16 conversion every path and
// text goes through, and an owning handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace velmora::platform::win {

// UTF-8 to UTF-16; invalid UTF-8 fails (the OS text of ERROR_NO_UNICODE_TRANSLATION).
Result<std::wstring> to_wide(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate fails the same way.
Result<std::string> to_utf8(std::wstring_view text);

// A path as the file system is to take it, in the "\\?\" form ("\\?\UNC\" for a share) when it
// is absolute: no level loses trailing dots or spaces or is read as a device, and paths past
// 260 characters work. Every command reaches the install folder through this one form, so
// what one wrote the others find. "/" becomes "\", repeated separators and "." levels go and
// ".." levels are resolved, as Win32 would. A relative path is only converted.
Result<std::wstring> to_path(std::string_view path);

// The OS text of `code`, without touching the thread's last error.
std::string text_of(DWORD code);

// Closes a kernel handle at the end of a scope.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(HANDLE value) noexcept : value_(value) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const noexcept { return value_ != INVALID_HANDLE_VALUE && value_ != nullptr; }
    HANDLE get() const noexcept { return value_; }
    HANDLE release() noexcept { return std::exchange(value_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE value = INVALID_HANDLE_VALUE) noexcept {
        if (valid()) ::CloseHandle(value_);
        value_ = value;
    }

private:
    HANDLE value_ = INVALID_HANDLE_VALUE;
};

// A HANDLE kept in the headers' portable std::intptr_t fields (INVALID_HANDLE_VALUE is -1).
inline std::intptr_t to_field(HANDLE handle) noexcept { return reinterpret_cast<std::intptr_t>(handle); }
inline HANDLE from_field(std::intptr_t field) noexcept { return reinterpret_cast<HANDLE>(field); }

// The file's identity on its volume, to tell whether two handles reach the same file.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FileIdentity&) const = default;
};

}  // namespace velmora::platform::win
