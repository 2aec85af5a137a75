#include "platform/file_manager.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/posix/spawn.hpp"

namespace velmora::platform {
namespace {

// xdg-open's full path from PATH, found before forking (only async-signal-safe calls may
// follow a fork in a program with threads).
std::string find_in_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + std::string(program);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return {};
        folders.remove_prefix(colon + 1);
    }
}

}  // namespace

Result<void> open_in_file_manager(const std::string& path) {
    const std::string program = find_in_path("xdg-open");
    if (program.empty()) return fail(std::string(no_file_manager_text));
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
    // Double fork, as for a game: the helper is reaped by init, never left a zombie.
    return posix::spawn_detached(program.c_str(), argv, nullptr);
}

}  // namespace velmora::platform
