// How the file system tells names apart, for the commands that must know which entries of
// an archive land on one file.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The form of a relative path ("/" between levels) under which the file system knows its
// file: two paths of one key reach one file. Linux: the path itself. Windows: without
// regard to letter case (as NTFS compares), and a level's "::$DATA" (the file's own data
// stream, spelled out) left off.
std::string file_key(std::string_view relative);

// Whether writing `relative` would write the file `name` at the top of the folder: the same
// key, or on Windows also any stream of it ("name:stream", "NAME::$DATA").
bool writes_file(std::string_view relative, std::string_view name);

}  // namespace velmora::platform
