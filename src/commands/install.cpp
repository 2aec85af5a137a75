#include "commands/commands.hpp"

namespace velmora::commands {

Result<std::string> install_game(const Context&, std::string_view, std::string_view, std::string_view) {
    return fail("install_game is not built yet");
}

}  // namespace velmora::commands
