#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmora::platform {
namespace {

bool is_absolute(std::optional<std::string_view> path) { return path && !path->empty() && path->front() == '/'; }

// "/a/b//" -> "/a/b"; "/" -> "" so that appending "/name" never doubles the separator.
std::string without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::optional<std::string_view> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::optional<std::string> account_home_folder() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// The XDG base folder from its variable, else "<home>/<fallback>"; never relative.
std::string base_folder(std::optional<std::string_view> xdg_value, std::string_view fallback,
                        std::optional<std::string_view> home, std::optional<std::string_view> account_home) {
    if (is_absolute(xdg_value)) return without_trailing_slashes(*xdg_value);
    if (is_absolute(home)) return without_trailing_slashes(*home) + "/" + std::string(fallback);
    if (is_absolute(account_home)) return without_trailing_slashes(*account_home) + "/" + std::string(fallback);
    // No usable home at all: a root-level folder that an ordinary user cannot create, so
    // the work fails visibly instead of landing in the current folder.
    return "/" + std::string(fallback);
}

}  // namespace

std::string cache_folder_for(std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home,
                             std::optional<std::string_view> account_home) {
    return base_folder(xdg_cache_home, ".cache", home, account_home) + "/velmora-launcher/";
}

std::string cache_folder() {
    const auto home = environment_value("HOME");
    std::optional<std::string> account;
    if (!is_absolute(home)) account = account_home_folder();
    return cache_folder_for(environment_value("XDG_CACHE_HOME"), home,
                            account ? std::optional<std::string_view>(*account) : std::nullopt);
}

std::string install_root_for(std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
                             std::optional<std::string_view> account_home) {
    return base_folder(xdg_data_home, ".local/share", home, account_home) + "/velmora-launcher/jeux/";
}

const std::string& install_root() {
    static const std::string root = [] {
        const auto home = environment_value("HOME");
        std::optional<std::string> account;
        if (!is_absolute(home)) account = account_home_folder();
        return install_root_for(environment_value("XDG_DATA_HOME"), home,
                                account ? std::optional<std::string_view>(*account) : std::nullopt);
    }();
    return root;
}

}  // namespace velmora::platform
