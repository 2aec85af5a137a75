#include "commands/commands.hpp"

namespace velmora::commands {

Result<std::string> check_for_update(const Context&, std::string_view, std::string_view) {
    return fail("check_for_update is not built yet");
}

}  // namespace velmora::commands
