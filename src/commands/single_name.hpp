#pragma once

#include <string>
#include <string_view>

namespace velmora::commands {

// One plain file or folder name: not empty, no U+0000 to U+001F, no double quote and none
// of \ / : * ? < > |, no trailing dot or space (so not "." or ".." either), and no device
// name of Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, in any letter case,
// also with an extension). The same rule on every system, so a catalogue means the same
// folders everywhere. Checked wherever a path is formed from `installDir` or `exeName`.
bool is_single_name(std::string_view name);

// `value` in JSON quotes, control characters escaped, for error texts that name it.
std::string quoted_name(std::string_view value);

// The error text for a `key` whose `value` breaks that rule, the value quoted with control
// characters escaped so the text stays readable.
std::string single_name_refusal(std::string_view key, std::string_view value);

}  // namespace velmora::commands
