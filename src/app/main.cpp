// Velmora Launcher: builds the shell from the compiled-in configuration and runs it until
// the last window has closed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/registry.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"

#ifdef VELMORA_WIN_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace {

// Before a command ends the process at once (the self-update).
void before_exit() {
    velmora::shell::release_engine();
#ifdef VELMORA_WIN_COVERAGE
    __gcov_dump();  // no exit handler runs after this
#endif
}

}  // namespace

int main() {
    velmora::platform::report_file_size_limit_as_error();
    static const velmora::commands::Context context{.events = velmora::shell::event_sink(),
                                                    .install_root = velmora::platform::install_root(),
                                                    .before_exit = before_exit};
    velmora::shell::AppConfig config;
    config.windows = velmora::shell::launcher_windows();
    config.install_root = context.install_root;
    config.studio_origin = context.studio_origin;
    config.commands = [](std::string_view name, const nlohmann::json& args, velmora::commands::Reply reply) {
        return velmora::commands::dispatch(name, args, context, std::move(reply));
    };

    auto outcome = velmora::shell::run(config);
    if (!outcome) {
        std::fprintf(stderr, "error while running the Velmora Launcher application: %s\n",
                     outcome.error().text.c_str());
        std::fflush(stderr);
        return 1;
    }
    std::fflush(stdout);
    // Command tasks are detached and may still be running: leave without running static
    // destructors under them.
#ifdef _WIN32
#ifdef VELMORA_WIN_COVERAGE
    __gcov_dump();  // _Exit runs no exit handlers, where gcov would write its counts
#endif
    std::_Exit(0);  // mingw-w64's C runtime has no quick_exit; nothing is registered for it
#else
    std::quick_exit(0);
#endif
}
