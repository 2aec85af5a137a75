/*
 * Resolves entry names purely as text, level by level; the unpacking and the room check both call
 * it, so they skip the same entries and agree on each path.
 */
#include "commands/install_paths.hpp"

#include <vector>

#include "platform/names.hpp"

namespace velmora::commands {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string> entry_relative_path(std::string_view name) {
    if (!name.empty() && is_separator(name.front())) return std::nullopt;
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;

    std::vector<std::string_view> levels;
    std::size_t start = 0;
    // The bound is inclusive, so a name ending in a separator yields one last empty level, which
    // is dropped. For "a/../b\c", "a" is pushed then popped, leaving "b/c"; "a/../../b" finds
    // nothing left to pop and is refused.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view level = name.substr(start, end - start);
        if (level == "..") {
            if (levels.empty()) return std::nullopt;
            levels.pop_back();
        } else if (!level.empty() && level != ".") {
            levels.push_back(level);
        }
        start = end + 1;
    }

    std::string path;
    for (const std::string_view level : levels) {
        if (!path.empty()) path += '/';
        path += level;
    }
    // In any spelling the file system takes for the stamp (".VERSION", ".version::$DATA").
    if (platform::writes_file(path, stamp_name)) return std::nullopt;
    // A name like "a/../" resolves to nothing and must stay empty, not become "/".
    if (!path.empty() && is_separator(name.back())) path += '/';
    return path;
}

}  // namespace velmora::commands
