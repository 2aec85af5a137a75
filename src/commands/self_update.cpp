#include "commands/commands.hpp"

namespace velmora::commands {

Result<void> update_launcher(const Context&, std::string_view) { return fail("update_launcher is not built yet"); }

}  // namespace velmora::commands
