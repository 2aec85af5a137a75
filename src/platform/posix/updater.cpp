#include "platform/updater.hpp"

#include <unistd.h>

namespace velmora::platform {

Result<void> verify_updater(const std::string&, std::string_view) { return fail("the updater failed verification"); }
Result<void> start_updater(const std::string&) { return fail("not built yet"); }
void exit_process_now(int code) { _exit(code); }

}  // namespace velmora::platform
