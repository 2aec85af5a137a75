#include <algorithm>
#include <climits>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform::win {

std::string text_of(DWORD code) { return os_error_text(static_cast<int>(code)); }

Result<std::wstring> to_wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return fail(text_of(ERROR_FILENAME_EXCED_RANGE));
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) return fail(text_of(::GetLastError()));
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) {
        return fail(text_of(::GetLastError()));
    }
    return wide;
}

Result<std::string> to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return fail(text_of(ERROR_FILENAME_EXCED_RANGE));
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return fail(text_of(::GetLastError()));
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, narrow.data(), needed, nullptr,
                              nullptr) != needed) {
        return fail(text_of(::GetLastError()));
    }
    return narrow;
}

Result<std::wstring> to_path(std::string_view path) {
    auto wide = to_wide(path);
    if (!wide) return wide;
    std::wstring& text = *wide;
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
    }
    std::wstring prefix;
    std::wstring_view rest;
    if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) {
        return wide;  // already taken literally, or a device
    }
    if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') {
        prefix = L"\\\\?\\" + text.substr(0, 2);
        rest = std::wstring_view(text).substr(2);
    } else if (text.starts_with(L"\\\\")) {
        prefix = L"\\\\?\\UNC";
        rest = std::wstring_view(text).substr(1);
    } else {
        return wide;
    }
    std::vector<std::wstring_view> levels;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(L'\\');
        if (start == std::wstring_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(L'\\'), rest.size());
        const std::wstring_view level = rest.substr(0, end);
        rest.remove_prefix(end);
        if (level == L"..") {
            if (!levels.empty()) levels.pop_back();
        } else if (level != L".") {
            levels.push_back(level);
        }
    }
    std::wstring full = std::move(prefix);
    for (const std::wstring_view level : levels) {
        full += L'\\';
        full += level;
    }
    // A drive's root keeps its separator ("\\?\C:\").
    if (levels.empty()) full += L'\\';
    return full;
}

}  // namespace velmora::platform::win
