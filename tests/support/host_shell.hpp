// Shell commands of the build machine, for fixtures made by its tools (7-Zip, Info-ZIP,
// Python). The Windows test programs run under Wine, which starts the machine's own
// programs too: the same commands serve both builds.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::test {

// Runs `command` with /bin/sh; true when it succeeded.
bool host_shell(const std::string& command);

// `path` as the build machine's shell names it (under Wine: the Unix path of a Windows one).
std::string host_path(const std::filesystem::path& path);

// The folder of the running test program.
std::filesystem::path program_folder();

// Whether this test program is a Windows program running under Wine.
bool under_wine();

}  // namespace velmora::test
