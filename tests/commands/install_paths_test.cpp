/*
 * Runs a table of archive entry names through entry_relative_path: either separator comes out as
 * "/", "." and empty parts drop out, and ".." removes the part before it. Names that climb above
 * their start, are rooted or open with a drive letter and colon must yield no path.
 */
#include "commands/install_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using velmora::commands::entry_relative_path;

TEST(EntryRelativePath, ResolvesOrSkipsEachName) {
    using namespace std::string_literals;
    // An empty optional, distinct from an optional holding "": "a/.." resolves to "" and is kept,
    // while "a/../.." climbs one level further and is skipped.
    const std::optional<std::string> skip;
    const struct {
        // A std::string keeps the embedded null of the "s" literal below; a C string would end at
        // "nul" and lose the climbing parts after it.
        std::string name;
        std::optional<std::string> expected;
    } cases[] = {
        {"game.exe", "game.exe"},
        {"data/level1/map.bin", "data/level1/map.bin"},
        {"data\\level1\\map.bin", "data/level1/map.bin"},
        {"mixed/sep\\file", "mixed/sep/file"},
        {"a/../b.txt", "b.txt"},
        {"a\\..\\b.txt", "b.txt"},
        {"./x//y/./z", "x/y/z"},
        {"folder/", "folder/"},
        {"dir\\", "dir/"},
        {"a/..", ""},
        {"a/../", ""},
        {"", ""},
        {"..a/b..", "..a/b.."},
        {"...", "..."},
        {"C", "C"},
        {"1:x", "1:x"},
        {"a:b/c", skip},
        {"C:", skip},
        {"c:\\windows\\x.dll", skip},
        {"C:x.txt", skip},
        {"/etc/passwd", skip},
        {"\\evil.txt", skip},
        {"//server/share", skip},
        {"..", skip},
        {"../evil.txt", skip},
        {"..\\evil.txt", skip},
        {"a/../../evil.txt", skip},
        {"a/b/../../../evil.txt", skip},
        {"./../evil.txt", skip},
        {"a/../..", skip},
        {"nul\0/../../x"s, skip},
        // The stamp is the launcher's own record, never an entry's target.
        {".version", skip},
        {"./.version", skip},
        {"a/../.version", skip},
        {".version/", skip},
        {".version\\", skip},
        {"data/.version", "data/.version"},
        {".versions", ".versions"},
        {".version.txt", ".version.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_relative_path(c.name), c.expected) << "name: " << c.name;
    }
}

}  // namespace
