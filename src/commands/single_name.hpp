#pragma once

#include <string_view>

namespace velmora::commands {

// One plain file or folder name: not empty, not "." or "..", no U+0000 to U+001F, no
// double quote and none of \ / : * ? < > |. Checked wherever a path is formed from
// `installDir` or `exeName`.
bool is_single_name(std::string_view name);

}  // namespace velmora::commands
