#include "commands/install_room.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "commands/install_paths.hpp"
#include "platform/names.hpp"
#include "platform/paths.hpp"
#include "platform/storage.hpp"

namespace velmora::commands {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > most - b ? most : a + b; }

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
    if (block <= 1) return n;
    const std::uint64_t rest = n % block;
    return rest == 0 ? n : saturating_add(n - rest, block);
}

// "512 bytes", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free) {
    std::string needed_text = human_size(needed);
    std::string free_text = human_size(free);
    if (needed_text == free_text) {
        needed_text = std::to_string(needed) + " bytes";
        free_text = std::to_string(free) + " bytes";
    }
    return "not enough disk space: " + needed_text + " needed, " + free_text + " free";
}

Result<void> check_room(const zip::Archive& archive, const std::string& folder, std::uint64_t stamp_bytes) {
    auto space = platform::file_system_space(folder);
    if (!space) return space.error();

    // What each path will finally hold; an archive naming one path twice writes the
    // larger of its entries there at some point.
    std::map<std::string, std::uint64_t, std::less<>> files;
    for (const zip::Entry& entry : archive.entries()) {
        if (entry.is_folder) continue;
        const std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative || relative->empty() || relative->back() == '/') continue;  // skipped, or fails to open
        std::uint64_t& size = files[platform::file_key(*relative)];
        size = std::max(size, entry.uncompressed_size);
    }
    std::uint64_t& stamp = files[".version"];
    stamp = std::max(stamp, stamp_bytes);

    std::uint64_t needed = 0;
    for (const auto& [relative, size] : files) {
        const std::uint64_t wanted = round_up(size, space->block_bytes);
        std::string path = folder;
        path += platform::path_separator;
        path += relative;
        const std::uint64_t held = round_up(platform::regular_file_size(path).value_or(0), space->block_bytes);
        if (wanted > held) needed = saturating_add(needed, wanted - held);
    }
    if (needed > space->free_bytes) return fail(not_enough_space_text(needed, space->free_bytes));
    return {};
}

}  // namespace velmora::commands
