#include "platform/process.hpp"

#include <windows.h>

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

}  // namespace velmora::platform
