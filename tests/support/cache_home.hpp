// Where the launcher's cache folder comes from in a test: the variable that moves it, and
// the folder it then is beneath that variable's `home` (spilled archives, kept downloads).
#pragma once

#include <filesystem>

namespace velmora::test {

#ifdef _WIN32
inline constexpr const char* cache_home_variable = "LOCALAPPDATA";
inline std::filesystem::path cache_folder_of(const std::filesystem::path& home) {
    return home / "velmora-launcher" / "cache";
}
#else
inline constexpr const char* cache_home_variable = "XDG_CACHE_HOME";
inline std::filesystem::path cache_folder_of(const std::filesystem::path& home) { return home / "velmora-launcher"; }
#endif

}  // namespace velmora::test
