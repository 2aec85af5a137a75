#include "platform/storage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/settings.hpp"
#include "platform/os_error.hpp"

namespace velmora::platform {

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t memory_budget_for(std::uint64_t physical, std::uint64_t cap,
                                std::optional<std::string_view> override_bytes) {
    if (settings::test_build && override_bytes && !override_bytes->empty()) {
        std::uint64_t value = 0;
        const char* first = override_bytes->data();
        const char* last = first + override_bytes->size();
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) return value;
    }
    constexpr std::uint64_t unknown_physical = std::uint64_t{2} << 30;
    return std::min(cap, (physical == 0 ? unknown_physical : physical) / 2);
}

std::uint64_t memory_budget() {
    std::optional<std::string_view> override_bytes;
    if (settings::test_build) {
        if (const char* value = std::getenv("VELMORA_MEMORY_BUDGET")) override_bytes = value;
    }
    return memory_budget_for(physical_memory_bytes(), settings::max_memory_budget_bytes, override_bytes);
}

Result<FileSystemSpace> file_system_space(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(last_os_error_text());
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return FileSystemSpace{static_cast<std::uint64_t>(info.f_bavail) * unit, unit};
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace velmora::platform
