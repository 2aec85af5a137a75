// The room check of install_game: an update or install starts writing only when the install
// folder's file system can take everything it will write, so a full disk never leaves half
// of a new version over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "core/result.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

// What unpacking `archive` into `folder` (which exists) and then writing a stamp of
// `stamp_bytes` adds to the file system: each file rounded up to the block size, and for a
// file that replaces one already there only its growth. Fails with
// not_enough_space_text when that passes the free space, or with the system's text.
Result<void> check_room(const zip::Archive& archive, const std::string& folder, std::uint64_t stamp_bytes);

// Before a download: where the server answers ranges, the archive's directory (read from
// its end, as verify reads it) tells what unpacking will write, and a folder that cannot
// take it is refused at once with check_room's text; the free space is that of `folder`,
// or of the nearest folder above it that exists. Anything else (ranges not served, a
// failure) passes, and the check after the download stands.
Result<void> check_room_ahead(const Context& ctx, std::string_view url, const std::string& folder,
                              std::uint64_t stamp_bytes);

// "not enough disk space: 12.0 MiB needed, 4.0 MiB free" (byte counts when the rounded
// figures would read the same).
std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free);

}  // namespace velmora::commands
