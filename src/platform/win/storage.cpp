#include "platform/storage.hpp"

#include <windows.h>

#include <vector>

#include "platform/os_error.hpp"
#include "platform/win/handles.hpp"

namespace velmora::platform {

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

Result<FileSystemSpace> file_system_space(const std::string& path) {
    auto wide = win::to_wide(path);
    if (!wide) return wide.error();
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) return fail(last_os_error_text());
    // The cluster size is asked of the volume's root, the only form GetDiskFreeSpaceW takes.
    std::vector<wchar_t> volume(wide->size() + MAX_PATH + 1);
    if (!::GetVolumePathNameW(wide->c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        return fail(last_os_error_text());
    }
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD total_clusters = 0;
    if (!::GetDiskFreeSpaceW(volume.data(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters)) {
        return fail(last_os_error_text());
    }
    const std::uint64_t unit = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
    return FileSystemSpace{available.QuadPart, unit != 0 ? unit : 4096};
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    auto wide = win::to_path(path);
    if (!wide) return std::nullopt;
    // The attributes of the item itself: a symbolic link or junction is reported, not followed.
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
        0) {
        return std::nullopt;
    }
    return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

}  // namespace velmora::platform
