// Archives made by the archivers on this machine (fixtures/make_fixtures.sh), made once per
// build tree and shared by the test processes.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::test {

// The folder holding group `group` of the fixture script's archives, with the payload
// they were made from under "src". Makes it when missing or older than the script.
std::filesystem::path tool_fixtures(const std::string& group);

}  // namespace velmora::test
