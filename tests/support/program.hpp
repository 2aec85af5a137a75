// Runs a program to its end as a child process, the way a user or the page's bridge would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

struct ProgramRun {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string out;     // its standard output
    std::string err;     // its standard error
};

// Runs `argv` (argv[0] is the program's path) in `cwd` (the test's own folder when empty),
// with this process's environment plus `extra_env` ("NAME=value"; a name given here
// replaces the inherited value), and waits for it. Its output goes to files, so that a
// process it leaves running cannot hold a pipe of ours open.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                       const std::filesystem::path& cwd = {});

}  // namespace velmora::test
