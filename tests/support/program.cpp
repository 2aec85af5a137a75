#include "support/program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::test {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

bool replaced(std::string_view entry, const std::vector<std::string>& extra_env) {
    for (const auto& extra : extra_env) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       const std::filesystem::path& cwd) {
    TempDir outputs;
    const auto out_file = outputs.path() / "out";
    const auto err_file = outputs.path() / "err";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry, extra_env)) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> arguments = argv;
    auto argv_pointers = pointers(arguments);
    auto envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    ProgramRun run;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "cannot start " + argv.front() + ": error " + std::to_string(spawned);
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

}  // namespace velmora::test
