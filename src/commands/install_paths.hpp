// Where an archive entry lands inside an install folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::commands {

// The version stamp's name at the top of an install folder.
inline constexpr std::string_view stamp_name = ".version";

// The entry name `name` read as a relative path, levels separated by "/" or "\", turned
// into a relative path with "/" between its levels. "." and empty levels stay where they
// are, ".." goes one level up. Empty (nullopt) when the entry must be skipped: the name
// begins with a separator or a drive ("C:"), a ".." climbs above the install folder, it
// holds a NUL (the system would cut the path there), or it lands on the version stamp (in
// any letter case or stream form where the file system takes those for it),
// which only the launcher writes, after the last entry. A name that ends with a
// separator keeps one "/" at the end (unless it resolves to the install folder itself),
// so a file entry of that name cannot be created.
std::optional<std::string> entry_relative_path(std::string_view name);

}  // namespace velmora::commands
