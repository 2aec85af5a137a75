#include "support/host_shell.hpp"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "support/temp_dir.hpp"
#endif

namespace velmora::test {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument quoted the way Wine splits a command line into a Unix program's argv.
std::wstring quoted(const std::wstring& argument) {
    std::wstring line = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    return line + L"\"";
}

}  // namespace

std::string host_path(const std::filesystem::path& path) {
    // Wine's own export; Windows itself has no Unix side to name.
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) throw std::runtime_error("not running under Wine: no build machine shell");
    char* unix_name = convert(std::filesystem::absolute(path).c_str());
    if (unix_name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
    std::string result(unix_name);
    HeapFree(GetProcessHeap(), 0, unix_name);
    return result;
}

bool host_shell(const std::string& command) {
    // Wine reports no exit code of a Unix program, nor its end: the command leaves one mark
    // on success and another when it ends.
    TempDir marks;
    const std::string folder = host_path(marks.path());
    const std::string script = "(" + command + ") && : >'" + folder + "/ok'; : >'" + folder + "/done'";
    std::wstring line = L"/bin/sh -c " + quoted(wide(script));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    for (int waited = 0; !std::filesystem::exists(marks.path() / "done") && waited < 600 * 20; ++waited) Sleep(50);
    return std::filesystem::exists(marks.path() / "ok");
}

std::filesystem::path program_folder() {
    std::wstring name(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(n);
    return std::filesystem::path(name).parent_path();
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

std::string host_path(const std::filesystem::path& path) { return path.string(); }

bool host_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::filesystem::path program_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

bool under_wine() { return false; }

#endif

}  // namespace velmora::test
