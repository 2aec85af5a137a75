#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cwctype>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

Result<void> start_detached(const std::string& executable, const std::string& working_folder) {
    auto program = win::to_wide(executable);
    if (!program) return program.error();
    auto folder = win::to_wide(working_folder);
    if (!folder) return folder.error();
    // The program is named outright (no search of PATH or of the launcher's own folder);
    // its command line is its path in quotes and nothing else. CreateProcessW may write
    // into the command line, so it gets its own copy.
    std::wstring command_line = L"\"" + *program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder->c_str(),
                          &startup, &started)) {
        return fail(last_os_error_text());
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return {};
}

bool starts_through_interpreter(std::string_view file_name) {
    if (file_name.size() < 4) return false;
    std::string extension(file_name.substr(file_name.size() - 4));
    for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return extension == ".bat" || extension == ".cmd";
}

void report_file_size_limit_as_error() {}

bool runs_program_from(const std::string& folder) {
    auto wide = win::to_wide(folder);
    if (!wide) return false;
    std::vector<wchar_t> full(32768);
    const DWORD length = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return false;
    std::wstring inside(full.data(), length);
    if (inside.empty() || inside.back() != L'\\') inside += L'\\';
    const auto lower = [](std::wstring text) {
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
        return text;
    };
    inside = lower(inside);
    win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return false;
    PROCESSENTRY32W process{};
    process.dwSize = sizeof process;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &process); more;
         more = ::Process32NextW(snapshot.get(), &process)) {
        win::Handle opened(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.th32ProcessID));
        if (!opened.valid()) continue;  // another user's, or ended meanwhile
        DWORD size = static_cast<DWORD>(full.size());
        if (!::QueryFullProcessImageNameW(opened.get(), 0, full.data(), &size)) continue;
        if (lower(std::wstring(full.data(), size)).starts_with(inside)) return true;
    }
    return false;
}

}  // namespace velmora::platform
