#include "platform/read_file.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

Result<std::string> read_small_file(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return wide.error();
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder fails to open, as the header asks.
    win::Handle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(last_os_error_text());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return fail(last_os_error_text());
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

}  // namespace velmora::platform
