// remove_tree on trees that would stop a recursive removal: thousands of levels under a
// small descriptor limit, and folders made read-only or unreadable inside. Linux only:
// the cases rest on file modes and the descriptor limit.
#ifndef _WIN32
#include "platform/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_permissions.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::test::TempDir;
using velmora::test::write_file;

// `levels` nested folders "d" beneath `top`, each with a file, made through descriptors
// since the whole path is far past PATH_MAX.
void make_deep_tree(const fs::path& top, int levels) {
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < levels; ++i) {
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    ::close(dir);
}

// The descriptor limit lowered while in scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(RemoveTree, ThousandsOfLevelsGoUnderASmallDescriptorLimitAndLinksStayUnfollowed) {
    TempDir temp;
    TempDir outside;
    write_file(outside.path() / "keep.txt", "keep");
    const fs::path game = temp.path() / "Game";
    fs::create_directory(game);
    fs::create_directory_symlink(outside.path(), game / "out");
    make_deep_tree(game, 1500);
    {
        DescriptorLimit limit(128);
        const auto removed = velmora::platform::remove_tree(game.string());
        ASSERT_TRUE(removed) << removed.error().text;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
    EXPECT_EQ(velmora::test::read_file(outside.path() / "keep.txt"), "keep");
}

// Folders the owner made read-only, unreadable or unsearchable inside the game, the game
// folder itself read-only: all go. A read-only folder outside, reached through a link,
// keeps its mode and content.
TEST(RemoveTree, ReadOnlyFoldersInsideAreMadeWritableButNothingOutside) {
    TempDir temp;
    TempDir outside;
    write_file(outside.path() / "locked" / "keep.txt", "keep");
    fs::permissions(outside.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path game = temp.path() / "Game";
    for (const char* folder : {"readonly", "unreadable", "unsearchable", "readonly/deeper"}) {
        write_file(game / folder / "file.txt", "x");
    }
    fs::create_directory_symlink(outside.path() / "locked", game / "readonly" / "link");
    fs::permissions(game / "readonly/deeper", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(game / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(game / "unreadable", fs::perms::none);
    fs::permissions(game / "unsearchable", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(game, fs::perms::owner_read | fs::perms::owner_exec);
    {
        velmora::test::FilePermissionsApply apply;
        const auto removed = velmora::platform::remove_tree(game.string());
        ASSERT_TRUE(removed) << removed.error().text;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
    EXPECT_EQ(fs::status(outside.path() / "locked").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(velmora::test::read_file(outside.path() / "locked" / "keep.txt"), "keep");
    fs::permissions(outside.path() / "locked", fs::perms::owner_all);
}

}  // namespace
#endif
