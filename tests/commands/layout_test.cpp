/*
 * Checks the rule for plain names, the test for an installed program and the launch of a game,
 * first by direct calls and then, outside Windows, through the command-line driver run as a child
 * process. Cases in the tables each prepare a fresh temporary tree, call one command and compare
 * its result, so no case sees another's files. The launch tests start real scripts that run on in
 * the background, so every game found is handed to a killer object before anything is asserted
 * about it.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands/commands.hpp"
#include "commands/single_name.hpp"
#include "support/events.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include "platform/started_games.hpp"

// POSIX leaves it to the program to declare this variable; run_driver copies the child's
// environment from it.
extern char** environ;
#endif

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

TEST(SingleName, RefusesAnythingButOnePlainName) {
    // Besides the characters: every name Win32 would change or read as a device.
    std::vector<std::string> refused = {
        "",      ".",       "..",       "...",    "....",      " ",           ".. ",        ". .",      "Game.",
        "Game ", "Game. .", "CON",      "con",    "Nul",       "aux.txt",     "PRN.tar.gz", "CON .txt", "COM0",
        "com9",  "LPT1",    "lpt5.exe", "CONIN$", "conout$.x", "COM\xC2\xB9", "LPT\xC2\xB3"};
    // Harmless letters on both sides leave the middle character as the only reason to refuse, as
    // in "a:b".
    for (char c : std::string("\\/:*?<>|\"")) refused.push_back(std::string("a") + c + "b");
    // Building the middle from a count and a char keeps the zero byte, which would end a C string
    // early.
    for (int c = 0; c <= 0x1F; ++c) refused.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
    for (const auto& name : refused) EXPECT_FALSE(is_single_name(name)) << nlohmann::json(name).dump();

    // Several entries sit just beside a refused one: "COM10" has one digit more than "COM0",
    // "CONSOLE" only begins with "CON", and the bytes C2 B4 follow closely on the refused C2 B3.
    const std::string accepted[] = {
        "Game",
        "My Game",
        " leading",
        "game.v2.exe",
        ".hidden",
        "...x",
        "CONSOLE",
        "COM10",
        "LPT",
        "xCON",
        "NUL_",
        "COM\xC2\xB4",
        "a..b",
        "Jeu \xC3\xA9t\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "a~!@#$%^&()[]{}'+,;=`b",
        "x\x7F",
    };
    for (const auto& name : accepted) EXPECT_TRUE(is_single_name(name)) << name;
}

// An install root two levels down, so that ".." still lands inside the test's folder.
struct Layout {
    // The order of these members matters: root is computed from dir, and ctx from events and root,
    // and members are initialised in the order they are declared. Nothing here creates root
    // itself; a test that needs it must make it.
    test::TempDir dir;
    fs::path root = dir.path() / "share" / "jeux";
    velmora::test::NoEvents events;
    Context ctx{events, root.string() + "/"};
};

using Prepare = std::function<void(const Layout&)>;

#ifdef _WIN32
// The check only asks whether the path exists; the launch is tested with the platform's.
void make_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "program");
}
#else
void make_program(const fs::path& path) { test::write_game_script(path); }
#endif

TEST(CheckInstall, TrueExactlyWhenTheExecutablePathExists) {
    struct Case {
        const char* what;
        Prepare setup;
        std::string install_dir, exe_name;
        bool expected;
    };
    // The cases with a refused name still create what the joined path would reach. With installDir
    // "..", share/jeux/../run is the real file share/run, so the expected false must come from the
    // name check and not from a missing file.
    const Case cases[] = {
        {"program", [](const Layout& l) { make_program(l.root / "Game" / "run"); }, "Game", "run", true},
        {"file without execute bit", [](const Layout& l) { test::write_file(l.root / "Game" / "run", "x"); }, "Game",
         "run", true},
        {"folder of that name", [](const Layout& l) { fs::create_directories(l.root / "Game" / "run"); }, "Game", "run",
         true},
#ifndef _WIN32  // Wine makes no symbolic links
        {"link to a program",
         [](const Layout& l) {
             make_program(l.root / "Game" / "real");
             // A relative target is resolved from the link's own folder, so "real" means
             // Game/real.
             fs::create_symlink("real", l.root / "Game" / "run");
         },
         "Game", "run", true},
        {"dangling link",
         [](const Layout& l) {
             fs::create_directories(l.root / "Game");
             // The link itself exists but its target does not; the expected false shows that the
             // link is followed.
             fs::create_symlink("gone", l.root / "Game" / "run");
         },
         "Game", "run", false},
#endif
        {"stamp but no program", [](const Layout& l) { test::write_file(l.root / "Game" / ".version", "1.0"); }, "Game",
         "run", false},
#ifndef _WIN32  // Windows names ignore case
        {"names are case-sensitive here", [](const Layout& l) { make_program(l.root / "Game" / "Run"); }, "Game", "run",
         false},
#endif
        {"installDir ..", [](const Layout& l) { make_program(l.root.parent_path() / "run"); }, "..", "run", false},
        {"backslash in installDir", [](const Layout& l) { make_program(l.root / "a\\b" / "run"); }, "a\\b", "run",
         false},
        {"path in exeName", [](const Layout& l) { make_program(l.root / "Game" / "bin" / "run"); }, "Game", "bin/run",
         false},
        {"empty exeName", [](const Layout& l) { make_program(l.root / "Game" / "run"); }, "Game", "", false},
    };
    for (const auto& c : cases) {
        Layout layout;
        c.setup(layout);
        EXPECT_EQ(check_install(layout.ctx, c.install_dir, c.exe_name), c.expected) << c.what;
    }
}

TEST(CheckInstall, MissingRootIsFalseAndCreatesNothing) {
    Layout layout;
    EXPECT_FALSE(check_install(layout.ctx, "Game", "run"));
    // Layout makes only the temporary folder, so a "share" found here would have been created by
    // the check.
    EXPECT_FALSE(fs::exists(layout.dir.path() / "share"));
}

// Linux only: the games are shell scripts and the checks read /proc; the Windows start is
// tested with the platform's own tests (tests/platform/win_platform_test.cpp).
#ifndef _WIN32
TEST(LaunchGame, FailuresAreRefusalsOrTheOsText) {
    struct Case {
        const char* what;
        Prepare setup;
        std::string install_dir, exe_name;
        std::string expected_error;
    };
    // Both texts are compared whole, so they depend on Linux's wording and error numbers.
    const std::string enoent = "No such file or directory (os error 2)";
    const std::string eacces = "Permission denied (os error 13)";
    const Case cases[] = {
        {"missing root", [](const Layout&) {}, "Game", "run", enoent},
        {"missing program", [](const Layout& l) { fs::create_directories(l.root / "Game"); }, "Game", "run", enoent},
        {"folder as program", [](const Layout& l) { fs::create_directories(l.root / "Game" / "run"); }, "Game", "run",
         eacces},
        {"no execute bit", [](const Layout& l) { test::write_file(l.root / "Game" / "run", "#!/bin/sh\n"); }, "Game",
         "run", eacces},
        {"not a program",
         [](const Layout& l) {
             test::write_file(l.root / "Game" / "run", "\x01\x02 not a program");
             // Without an execute bit the start would already fail with error 13, as in the case
             // above, and never reach the format check.
             fs::permissions(l.root / "Game" / "run", fs::perms::owner_all);
         },
         "Game", "run", "Exec format error (os error 8)"},
        {"installDir ..", [](const Layout& l) { make_program(l.root.parent_path() / "run"); }, "..", "run",
         "refused installDir \"..\": not a single plain name"},
        {"backslash in installDir", [](const Layout& l) { make_program(l.root / "a\\b" / "run"); }, "a\\b", "run",
         "refused installDir \"a\\\\b\": not a single plain name"},
        {"control character in exeName", [](const Layout& l) { make_program(l.root / "Game" / "run\x01"); }, "Game",
         "run\x01", "refused exeName \"run\\u0001\": not a single plain name"},
        {"empty exeName", [](const Layout&) {}, "Game", "", "refused exeName \"\": not a single plain name"},
    };
    for (const auto& c : cases) {
        Layout layout;
        c.setup(layout);
        auto launched = launch_game(layout.ctx, c.install_dir, c.exe_name);
        // Must come before error() is read, which is only meaningful after a failed launch. A
        // failure here leaves the test, so later cases do not run.
        ASSERT_FALSE(launched) << c.what;
        EXPECT_EQ(launched.error().text, c.expected_error) << c.what;
    }
    Layout untouched;
    ASSERT_FALSE(launch_game(untouched.ctx, "Game", "run"));
    EXPECT_FALSE(fs::exists(untouched.dir.path() / "share"));
}

TEST(LaunchGame, EachLaunchStartsOneProcessInTheInstallFolder) {
    Layout layout;
    const fs::path folder = layout.root / "Mon Jeu";
    make_program(folder / "jeu.sh");

    test::GameKiller killer;
    for (int i = 0; i < 2; ++i) {
        auto launched = launch_game(layout.ctx, "Mon Jeu", "jeu.sh");
        ASSERT_TRUE(launched) << launched.error().text;
    }
    // The script records its start relative to its current folder.
    const auto games = test::wait_for_started_games(folder, 2);
    // Comes before the count is asserted, because a failed ASSERT returns at once and the games
    // already found would stay unregistered.
    killer.add(games);
    ASSERT_EQ(games.size(), 2u);
    // Two different process ids rule out one process having been counted twice.
    EXPECT_NE(games[0].pid, games[1].pid);
    for (const auto& game : games) {
        EXPECT_EQ(game.argv0, (folder / "jeu.sh").string());
        EXPECT_EQ(game.argument_count, 0);
        // State Z in /proc is a process that has ended but has not been reaped.
        EXPECT_NE(test::process_status(game.pid).state, 'Z');
    }
}

// Runs the command-line driver with XDG_DATA_HOME pointing at `data_home`; its output
// goes to a file so that nothing it starts can hold our pipes open.
struct DriverRun {
    // Stays -1 when the driver could not be started or was ended by a signal.
    int exit_code = -1;
    // Kept after the process has been reaped, so that a caller can compare it with a game's
    // parent.
    pid_t pid = 0;
    nlohmann::json outcome;
};

DriverRun run_driver(const fs::path& data_home, const std::vector<std::string>& arguments) {
    const fs::path output = data_home / "driver-output.txt";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited value is dropped, since with two entries the child could read the old one.
        // The "=" in the prefix keeps variables whose names are merely longer.
        if (std::string_view(*entry).rfind("XDG_DATA_HOME=", 0) != 0) environment.emplace_back(*entry);
    }
    environment.push_back("XDG_DATA_HOME=" + data_home.string());
    std::vector<std::string> argv_text = {VELMORA_INVOKE_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());

    // The pointers lead into the strings of the vector passed in, so argv_text and environment
    // must stay alive and unchanged until the spawn. The closing null ends each list.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (auto& text : texts) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating matters because several runs share one data home: a short result written over a
    // longer one would leave a tail that spoils the JSON.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    DriverRun run;
    const int spawned = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, and there is then no child to wait for.
    if (spawned != 0) return run;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. Once it succeeds the driver has ended
    // and its output can be read.
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    // With exceptions off, unreadable output gives a discarded value, which fails the caller's
    // comparison instead of throwing.
    run.outcome = nlohmann::json::parse(test::read_file(output), nullptr, false);
    return run;
}

TEST(LaunchGame, DriverRunsBothCommandsAndTheGameOutlivesIt) {
    test::TempDir data_home;
    const fs::path folder = data_home.path() / "velmora-launcher" / "jeux" / "Game";
    make_program(folder / "run.sh");

    const auto check = run_driver(data_home.path(), {"check_install", R"({"installDir":"Game","exeName":"run.sh"})"});
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.outcome, nlohmann::json({{"ok", true}}));
    const auto absent = run_driver(data_home.path(), {"check_install", R"({"installDir":"Game","exeName":"x"})"});
    // A missing program is an ordinary false under "ok", not an error.
    EXPECT_EQ(absent.outcome, nlohmann::json({{"ok", false}}));

    test::GameKiller killer;
    const auto launch = run_driver(data_home.path(), {"launch_game", R"({"installDir":"Game","exeName":"run.sh"})"});
    ASSERT_EQ(launch.exit_code, 0);
    EXPECT_EQ(launch.outcome, nlohmann::json({{"ok", nullptr}}));

    // The driver has exited and been reaped; the game it started runs on.
    const auto games = test::wait_for_started_games(folder, 1);
    killer.add(games);
    ASSERT_EQ(games.size(), 1u);
    // Signal 0 delivers nothing and only asks whether the process exists. An unreaped process
    // would pass too, hence the state check below.
    EXPECT_EQ(kill(games[0].pid, 0), 0);
    const auto status = test::process_status(games[0].pid);
    EXPECT_NE(status.state, 'Z');
    EXPECT_NE(status.parent, launch.pid);

    const auto refused = run_driver(data_home.path(), {"launch_game", R"({"installDir":"..","exeName":"run.sh"})"});
    EXPECT_EQ(refused.exit_code, 1);
    // A refusal comes back under "error" with exit code 1, whereas a successful launch gives a
    // null "ok" and exit code 0.
    EXPECT_EQ(refused.outcome, nlohmann::json({{"error", "refused installDir \"..\": not a single plain name"}}));
}

#endif  // _WIN32

}  // namespace
}  // namespace velmora::commands
