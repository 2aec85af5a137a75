#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// Starts `executable` with no arguments (argv[0] is the path itself), `working_folder` as
// its current folder and the launcher's environment, detached: it runs in a session of
// its own, outlives the launcher and is never left a zombie. Nothing is checked before
// the start; a failure to start (missing folder or file, no permission, not a program)
// is the OS error text. A relative `executable` is taken from the launcher's current
// folder, not from `working_folder`.
Result<void> start_detached(const std::string& executable, const std::string& working_folder);

// Whether the system would hand the file `file_name` to its command interpreter instead of
// starting it as a program: on Windows a batch file (".bat", ".cmd", in any letter case),
// which cmd.exe runs with every %VARIABLE% in its path expanded. Never on Linux.
bool starts_through_interpreter(std::string_view file_name);

// Makes a write past the process's file-size limit (`ulimit -f`) fail with the system's
// text, as any other failed write does, instead of ending the process by SIGXFSZ midway
// through an installation. Programs the launcher starts get the signal's default back.
// Nothing to do on Windows, which has no such limit.
void report_file_size_limit_as_error();

// Whether a process of this user runs a program from inside `folder` (a started game, or
// anything it started from there), so the folder is not removed from under it. A folder
// that does not exist runs nothing.
bool runs_program_from(const std::string& folder);

}  // namespace velmora::platform
