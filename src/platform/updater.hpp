#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// Checks that the updater file carries a valid signature by `publisher_identity`.
// Fails with a text saying that the updater failed verification.
Result<void> verify_updater(const std::string& path, std::string_view publisher_identity);

// Starts the verified updater file in the working folder (Windows: through
// `cmd /C start`), detached, without waiting. Failure is the OS error text.
Result<void> start_updater(const std::string& file_name);

// Ends the whole process at once with `code`, closing nothing in an orderly way.
[[noreturn]] void exit_process_now(int code);

}  // namespace velmora::platform
