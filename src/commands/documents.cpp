#include "commands/commands.hpp"

namespace velmora::commands {

Result<std::string> get_games_list(const Context&) { return fail("get_games_list is not built yet"); }
Result<std::string> get_version_json(const Context&, std::string_view) { return fail("get_version_json is not built yet"); }

}  // namespace velmora::commands
