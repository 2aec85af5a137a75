/*
 * Adds up the disk blocks that unpacking would newly take and refuses when they exceed the free
 * space. Both entry points end in the same calculation, which maps entries to their final paths,
 * rounds sizes up to blocks and subtracts what replaced files already hold. One works on an
 * archive already at hand; the other first loads just the archive's directory from the server, and
 * lets every failure but a shortage pass.
 */
#include "commands/install_room.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/install_paths.hpp"
#include "commands/remote_archive.hpp"
#include "platform/names.hpp"
#include "platform/paths.hpp"
#include "platform/storage.hpp"

namespace velmora::commands {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, since the unsigned sum itself would wrap to a small figure and hide a
// shortage.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > most - b ? most : a + b; }

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
    // Also keeps a block size of 0 out of the division below. With 4096-byte blocks, 5000 leaves a
    // rest of 904 and becomes 8192.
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
    // With 10485761 bytes needed and 10485760 free, both read "10.0 MiB", which would make the
    // refusal look absurd.
    if (needed_text == free_text) {
        needed_text = std::to_string(needed) + " bytes";
        free_text = std::to_string(free) + " bytes";
    }
    return "not enough disk space: " + needed_text + " needed, " + free_text + " free";
}

namespace {

// check_room, with the free space measured at `measured` (the folder, or before it exists
// the nearest folder above it).
Result<void> check_room_at(const zip::Archive& archive, const std::string& folder, std::uint64_t stamp_bytes,
                           const std::string& measured) {
    auto space = platform::file_system_space(measured);
    if (!space) return space.error();

    // What each path will finally hold; an archive naming one path twice writes the
    // larger of its entries there at some point.
    std::map<std::string, std::uint64_t, std::less<>> files;
    for (const zip::Entry& entry : archive.entries()) {
        if (entry.is_folder) continue;
        const std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative || relative->empty() || relative->back() == '/') continue;  // skipped, or fails to open
        // A new key starts at 0, so the maximum below also works for the first entry of a path.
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
        // A file that isn't there counts as 0. With 4096-byte blocks, 5000 bytes replacing 3000
        // need 8192 - 4096 = 4096 more.
        const std::uint64_t held = round_up(platform::regular_file_size(path).value_or(0), space->block_bytes);
        // A file that shrinks adds nothing and its freed blocks aren't credited to others; the
        // test also keeps the unsigned subtraction from wrapping.
        if (wanted > held) needed = saturating_add(needed, wanted - held);
    }
    if (needed > space->free_bytes) return fail(not_enough_space_text(needed, space->free_bytes));
    return {};
}

}  // namespace

Result<void> check_room(const zip::Archive& archive, const std::string& folder, std::uint64_t stamp_bytes) {
    return check_room_at(archive, folder, stamp_bytes, folder);
}

Result<void> check_room_ahead(const Context& ctx, std::string_view url, const std::string& folder,
                              std::uint64_t stamp_bytes) {
    // Only a sure shortage refuses: whatever else goes wrong here is met by the download.
    auto remote = RemoteArchive::fetch_end(ctx, url, RemoteReading{.whole_allowed = false});
    if (!remote) return {};
    auto place = zip::Archive::locate_directory(remote->bytes());
    // The directory's size comes from the server's data, so it is held to the memory budget before
    // anything of that size is loaded.
    if (!place || place->end - place->start > platform::memory_budget()) return {};
    std::vector<ByteSpan> spans{{place->start, place->end}};
    if (place->recorded_offset < place->start) spans.push_back({place->recorded_offset, place->recorded_offset + 4});
    if (!remote->load(spans, false)) return {};
    auto archive = zip::Archive::open(remote->bytes());
    if (!archive) return {};
    std::filesystem::path measured(std::u8string(folder.begin(), folder.end()));
    std::error_code error;
    // Climbs one level at a time and stops at the root, which has no relative part. The error code
    // makes an unreadable level count as no directory instead of throwing.
    while (!std::filesystem::is_directory(measured, error) && measured.has_relative_path()) {
        measured = measured.parent_path();
    }
    const std::u8string spelled = measured.u8string();
    auto room = check_room_at(*archive, folder, stamp_bytes, std::string(spelled.begin(), spelled.end()));
    // Recognises a shortage by the opening words of not_enough_space_text; the two must change
    // together, or this check would silently let every shortage pass.
    if (!room && room.error().text.starts_with("not enough disk space")) return room;
    return {};
}

}  // namespace velmora::commands
