#include "zip/tool_fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace velmora::test {

std::filesystem::path tool_fixtures(const std::string& group) {
    namespace fs = std::filesystem;
    const fs::path script = fs::path(__FILE__).parent_path() / "fixtures" / "make_fixtures.sh";
    const std::string stamp_text = std::to_string(std::hash<std::string>{}(read_file(script)));
    const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path() / "zip-fixtures";
    fs::create_directories(cache);

    // Test processes run in parallel; one makes the archives while the others wait.
    const std::string lock_path = (cache / (group + ".lock")).string();
    const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
    const fs::path folder = cache / group;
    const fs::path stamp = cache / (group + ".stamp");
    std::error_code ignored;
    if (!fs::exists(stamp) || read_file(stamp) != stamp_text) {
        fs::remove_all(folder, ignored);
        const std::string command = "'" + script.string() + "' '" + folder.string() + "' " + group + " >&2";
        if (std::system(command.c_str()) != 0) {
            ::close(lock);
            throw std::runtime_error("fixture script failed: " + command);
        }
        write_file(stamp, stamp_text);
    }
    ::close(lock);
    return folder;
}

}  // namespace velmora::test
