// A folder as a value, for comparing what two runs left on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::test {

// Every item beneath `folder`: files with their content, folders as "name/", links as
// "-> target".
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(item.path(), folder).generic_string();
        if (item.is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(item.path()).string();
        } else if (item.is_regular_file()) {
            tree[name] = read_file(item.path());
        } else {
            tree[name + "/"] = "";
        }
    }
    return tree;
}

}  // namespace velmora::test
