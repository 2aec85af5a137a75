#include "commands/commands.hpp"
#include "commands/single_name.hpp"

namespace velmora::commands {

bool is_single_name(std::string_view) { return false; }
bool check_install(const Context&, std::string_view, std::string_view) { return false; }
Result<void> launch_game(const Context&, std::string_view, std::string_view) { return fail("launch_game is not built yet"); }

}  // namespace velmora::commands
