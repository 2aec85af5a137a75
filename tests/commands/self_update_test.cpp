// update_launcher against a real HTTP server on 127.0.0.1, real files and real processes.
// In-process cases always fail before the start (a start would end the test program);
// the start itself is exercised through the invoke driver in a child process.
// Linux only: signed shell scripts, sessions, POSIX sockets and spawn; the Windows updater
// check is held by tests/platform/win_updater_test.cpp.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "commands/updater_studio.hpp"
#include "platform/posix/updater_signature.hpp"
#include "support/events.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sig = velmora::platform::updater_signature;
using velmora::commands::Context;
using velmora::commands::update_launcher;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;

constexpr const char* updater_name = "VELMORALAUNCHER_UPDATE.exe";
constexpr std::string_view verification_failed = "the downloaded updater failed verification: ";

// Writes a marker into its working folder: the token from its environment, its pid and
// its session id (equal when it leads a session of its own).
const std::string marker_script =
    "#!/bin/sh\n"
    "set -- $(cat /proc/$$/stat)\n"
    "echo \"$VELMORA_UPDATE_TOKEN $1 $6\" > marker.tmp\n"
    "mv marker.tmp updater-ran\n"
    "exit 0\n";

// A program's first bytes, and the body of the held response.
class Studio : public velmora::test::UpdaterStudio {
public:
    Studio() : UpdaterStudio("#!/bin/sh\n", "#!/bin/sh\nexit 0\n") {}
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

sig::KeyPair new_key() {
    auto pair = sig::generate_key_pair();
    EXPECT_TRUE(pair);
    return std::move(pair).value();
}

std::string signed_with(const sig::KeyPair& key, const std::string& program) {
    auto out = sig::sign(program, key.private_key_pem);
    EXPECT_TRUE(out);
    return std::move(out).value();
}

// Runs in the test's own working folder, which each case sets to a fresh folder.
class SelfUpdate : public testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        ctx_.publisher_identity = key_.public_key_b64;
    }
    void TearDown() override { fs::current_path(previous_); }

    fs::path updater() const { return dir_.path() / updater_name; }

    TempDir dir_;
    fs::path previous_;
    velmora::test::NoEvents events_;
    Context ctx_{events_, dir_.root()};
    sig::KeyPair key_ = new_key();
    Studio studio_;
};

TEST_F(SelfUpdate, FileFailingVerificationIsLeftCompleteAndNotStarted) {
    const auto other = new_key();
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* reason;
    };
    const Case cases[] = {
        {"404 page", 404,
         "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n",
         "the file carries no signature block"},
        {"empty body", 200, "", "the file is too short to carry a signature block"},
        {"unsigned program", 200, marker_script, "the file carries no signature block"},
        {"signed by another key", 200, signed_with(other, marker_script),
         "the signature does not match the publisher's key"},
        {"trailing bytes after a good block", 200, signed_with(key_, marker_script) + "\n",
         "the file carries no signature block"},
    };
    // An earlier updater, executable: its mode must not carry over to unverified bytes.
    write_file(updater(), "an earlier updater, longer than some of the new bodies");
    fs::permissions(updater(), fs::perms::owner_all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        studio_.put(c.name, c.status, c.body);
        auto outcome = update_launcher(ctx_, studio_.url("/file/" + std::string(c.name)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, std::string(verification_failed) + c.reason);
        EXPECT_EQ(read_file(updater()), c.body);
        EXPECT_EQ(mode_of(updater()) & 0111, 0u);
        EXPECT_FALSE(fs::exists(dir_.path() / "updater-ran"));
    }
}

TEST_F(SelfUpdate, LinkAtTheUpdaterNameIsNeverWrittenThrough) {
    const fs::path precious = dir_.path() / "precious";
    struct Case {
        const char* name;
        fs::path target;
        bool link_to_existing;
    };
    const Case cases[] = {
        {"link to a file", precious, true},
        {"dangling link", dir_.path() / "created-through-the-link", false},
    };
    studio_.put("unsigned", 200, marker_script);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(updater());
        write_file(precious, "precious");
        fs::permissions(precious, fs::perms::owner_all);
        fs::create_symlink(c.target, updater());

        auto outcome = update_launcher(ctx_, studio_.url("/file/unsigned"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, std::string(verification_failed) + "the file carries no signature block");
        // The link was replaced by the updater file; its target kept its bytes and mode.
        EXPECT_FALSE(fs::is_symlink(updater()));
        EXPECT_EQ(read_file(updater()), marker_script);
        ASSERT_EQ(fs::exists(c.target), c.link_to_existing);
        if (c.link_to_existing) {
            EXPECT_EQ(read_file(c.target), "precious");
            EXPECT_EQ(mode_of(c.target), 0700u);
        }
    }
}

TEST_F(SelfUpdate, MalformedPublisherIdentityFailsClosed) {
    studio_.put("good", 200, signed_with(key_, marker_script));
    for (const std::string& identity : {std::string(), std::string("not base64!"), key_.public_key_b64 + "AAAA"}) {
        SCOPED_TRACE(identity);
        ctx_.publisher_identity = identity;
        auto outcome = update_launcher(ctx_, studio_.url("/file/good"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text,
                  std::string(verification_failed) + "the publisher identity is not a valid Ed25519 public key");
        EXPECT_EQ(mode_of(updater()) & 0111, 0u);
    }
}

TEST_F(SelfUpdate, FetchFailureLeavesAnEarlierUpdaterUntouched) {
    // A bound socket that never listens: connections to it are refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/updater";

    write_file(updater(), "earlier updater");
    struct Case {
        std::string url;
        std::string error;
    };
    for (const Case& c :
         {Case{"nope", "builder error"}, Case{refused, "error sending request for url (" + refused + ")"}}) {
        SCOPED_TRACE(c.url);
        auto outcome = update_launcher(ctx_, c.url);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, c.error);
        EXPECT_EQ(read_file(updater()), "earlier updater");
    }
    ::close(closed);
}

TEST_F(SelfUpdate, BodyThatCannotBeTakenWholeLeavesAnEmptyFile) {
    studio_.put("hundred", 200, std::string(100, 'x'));
    struct Case {
        const char* path;
        std::uint64_t limit;
        std::string error;
    };
    const Case cases[] = {
        {"/broken", 1000, "request or response body error"},
        {"/file/hundred", 16, "response body too large: more than 16 bytes"},  // length declared
        {"/chunked", 16, "response body too large: more than 16 bytes"},       // length found while reading
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        write_file(updater(), "earlier updater");
        ctx_.max_updater_bytes = c.limit;
        auto outcome = update_launcher(ctx_, studio_.url(c.path));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, c.error);
        ASSERT_TRUE(fs::exists(updater()));
        EXPECT_EQ(fs::file_size(updater()), 0u);
    }
}

TEST_F(SelfUpdate, UpdaterFileThatCannotBeCreatedGivesTheSystemText) {
    studio_.put("good", 200, signed_with(key_, marker_script));

    // A folder in the way.
    fs::create_directory(updater());
    auto outcome = update_launcher(ctx_, studio_.url("/file/good"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(updater()));
    fs::remove(updater());

    // An earlier updater still running from the file.
    fs::copy_file("/bin/sleep", updater());
    const std::string running = read_file(updater());
    std::string arg0 = updater().string();
    std::string arg1 = "600";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
    outcome = update_launcher(ctx_, studio_.url("/file/good"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "Text file busy (os error 26)");
    EXPECT_EQ(read_file(updater()), running);
}

TEST_F(SelfUpdate, SecondCallWhileOneRunsIsRefusedAtOnce) {
    auto entered = studio_.entered();
    std::optional<velmora::Result<void>> first;
    std::thread attempt([&] { first.emplace(update_launcher(ctx_, studio_.url("/held"))); });
    entered.wait();

    auto second = update_launcher(ctx_, studio_.url("/held"));
    studio_.release();
    attempt.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "a launcher update is already under way");
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().text,
              std::string(verification_failed) + "the file is too short to carry a signature block");
    EXPECT_EQ(read_file(updater()), "#!/bin/sh\nexit 0\n");

    // The failed attempt gave the way free again.
    studio_.put("unsigned", 200, "x");
    auto third = update_launcher(ctx_, studio_.url("/file/unsigned"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text.rfind(verification_failed, 0), 0u) << third.error().text;
}

// ---- the driver in a child process, with the build's compiled-in publisher key --------

struct Exit {
    int code = -1;
    std::string stdout_text;
};

// Runs `args` in `cwd` with one extra environment entry (if any); waits for it.
Exit run(const std::vector<std::string>& args, const fs::path& cwd, const std::string& extra_env,
         const fs::path& stdout_file) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    if (!extra_env.empty()) env_strings.push_back(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = args;
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Exit result;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << rc;
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.stdout_text = read_file(stdout_file);
    return result;
}

bool wait_for_file(const fs::path& path) {
    // Generous: the updater runs on its own after the driver has gone.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

TEST(SelfUpdateDriver, SignedUpdaterIsStartedDetachedAndTheLauncherEndsWithCodeZero) {
    if (!fs::exists(VELMORA_DEMO_KEY_PATH)) GTEST_SKIP() << "this build has no demo publisher key";
    Studio studio;
    TempDir logs;
    struct Case {
        const char* name;
        std::string program;
        int exit_code;
        std::string stdout_text;
        bool runs;
    };
    const Case cases[] = {
        {"good", marker_script, 0, "", true},
        {"cannot start", "#!/nonexistent/velmora-interpreter\n", 1,
         "{\"error\":\"No such file or directory (os error 2)\"}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        // Signed by the release tool with the key the driver's build trusts.
        const fs::path unsigned_file = logs.path() / (std::string(c.name) + ".program");
        write_file(unsigned_file, c.program);
        Exit signing = run({VELMORA_SIGN_PATH, "sign", VELMORA_DEMO_KEY_PATH, unsigned_file.string()}, logs.path(), "",
                           logs.path() / "sign.out");
        ASSERT_EQ(signing.code, 0);
        const std::string signed_program = read_file(unsigned_file);
        studio.put(c.name, 200, signed_program);

        write_file(work.path() / updater_name, "an earlier updater, to be replaced entirely by the new one");
        const std::string token = "velmora-token-42";
        Exit driver = run({VELMORA_INVOKE_PATH, "update_launcher",
                           "{\"url\":\"" + studio.url("/file/" + std::string(c.name)) + "\"}"},
                          work.path(), "VELMORA_UPDATE_TOKEN=" + token, logs.path() / "invoke.out");
        EXPECT_EQ(driver.code, c.exit_code);
        EXPECT_EQ(driver.stdout_text, c.stdout_text);
        EXPECT_EQ(read_file(work.path() / updater_name), signed_program);
        EXPECT_EQ(mode_of(work.path() / updater_name), 0700u);
        if (!c.runs) continue;

        const fs::path marker = work.path() / "updater-ran";
        ASSERT_TRUE(wait_for_file(marker));
        std::istringstream fields(read_file(marker));
        std::string seen_token;
        long pid = 0;
        long session = -1;
        fields >> seen_token >> pid >> session;
        EXPECT_EQ(seen_token, token);  // environment inherited
        EXPECT_EQ(pid, session);       // a session of its own
    }
}

}  // namespace

#endif  // _WIN32
