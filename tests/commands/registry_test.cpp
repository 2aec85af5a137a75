// The registry through its dispatcher and through the invoke driver: argument refusals
// before any work, the answer when a task cannot start, and the driver's own output.
#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "commands/registry.hpp"
#include "support/events.hpp"
#include "support/host_shell.hpp"
#ifndef _WIN32
#include "platform/started_games.hpp"
#endif
#include "support/program.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Answers a call the way the shell would, waiting for a task and joining its thread.
Result<Json> call(std::string_view name, const Json& args, const Context& ctx) {
    std::promise<Result<Json>> answer;
    auto answered = answer.get_future();
    std::optional<std::thread> task_thread;
    auto start_joinable = [&](std::function<void()> task) -> Result<void> {
        auto thread = start_thread(std::move(task));
        if (!thread) return thread.error();
        task_thread.emplace(std::move(thread).value());
        return {};
    };
    const auto dispatched = dispatch(
        name, args, ctx, [&](Result<Json> result) { answer.set_value(std::move(result)); }, start_joinable);
    if (dispatched == Dispatch::not_found) return fail(command_not_found_text(name));
    auto result = answered.get();
    if (task_thread) task_thread->join();
    return result;
}

std::string outcome(const Result<Json>& result) {
    return result ? "ok " + result->dump() : "error " + result.error().text;
}

// A studio that counts every request it gets.
class CountingStudio {
public:
    explicit CountingStudio(std::string archive) {
        server_->Get("/game.zip", [this, archive](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(archive, "application/zip");
        });
        server_->Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(R"({"version":"2.0"})", "application/json");
        });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    int requests() const { return requests_; }

private:
    std::atomic<int> requests_{0};
    test::Served<> server_;  // last: stopped before the counter its handlers use
};

// A one-entry archive made by Info-ZIP's zip, holding "entry.txt" with "archive bytes".
std::string one_entry_archive(const fs::path& work) {
    test::write_file(work / "entry.txt", "archive bytes");
#ifdef _WIN32
    // Wine starts the build machine's zip through its shell.
    EXPECT_TRUE(test::host_shell("cd '" + test::host_path(work) + "' && /usr/bin/zip -q -X game.zip entry.txt"));
#else
    const auto made = test::run_program({"/usr/bin/zip", "-q", "-X", "game.zip", "entry.txt"}, {}, work);
    EXPECT_EQ(made.exit_code, 0) << made.err;
#endif
    fs::remove(work / "entry.txt");
    const std::string bytes = test::read_file(work / "game.zip");
    fs::remove(work / "game.zip");
    return bytes;
}

// Everything under `folder`, with each file's content, to compare before and after.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = fs::relative(entry.path(), folder).string();
        files[name] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<folder>");
    }
    return files;
}

std::string with_nul(std::string_view before, std::string_view after) {
    return std::string(before) + std::string(1, '\0') + std::string(after);
}

TEST(Registry, NulInAPathFormingArgumentIsRefusedBeforeAnyWork) {
    test::TempDir work;
    CountingStudio studio(one_entry_archive(work.path()));
    const fs::path root = work.path() / "jeux";
    // What a path cut at the NUL would reach: an existing game, a stamp-like file and an
    // unrelated file.
#ifdef _WIN32
    test::write_file(root / "Game" / "run.sh", "game");
#else
    test::write_game_script(root / "Game" / "run.sh");
#endif
    test::write_file(root / "ga", "2.0");
    test::write_file(work.path() / "victim.txt", "precious");
    test::NoEvents events;
    Context ctx{events, root.string() + "/"};
    const auto before = snapshot(work.path());

    const std::string dest = (work.path() / "victim.txt").string();
    const std::string refused_dest =
        "error invalid argument `destPath` for command `install_game`: a path cannot hold a NUL character";
    struct Case {
        const char* what;
        std::string name;
        Json args;
        std::string expected;
        int requests;  // made by the call
    };
    const Case cases[] = {
        {"install over a file",
         "install_game",
         {{"url", studio.url("/game.zip")}, {"destPath", with_nul(dest, "")}, {"version", "1.0"}},
         refused_dest,
         0},
        {"install into a folder named before the NUL",
         "install_game",
         {{"url", studio.url("/game.zip")},
          {"destPath", with_nul((work.path() / "nul").string(), "/x")},
          {"version", "1.0"}},
         refused_dest,
         0},
        {"cancel an install named before the NUL",
         "cancel_install",
         {{"destPath", with_nul(dest, "x")}},
         "error invalid argument `destPath` for command `cancel_install`: a path cannot hold a NUL character",
         0},
        {"check_install installDir",
         "check_install",
         {{"installDir", with_nul("Game", "x")}, {"exeName", "run.sh"}},
         "ok false",
         0},
        {"check_install exeName",
         "check_install",
         {{"installDir", "Game"}, {"exeName", with_nul("run.sh", "x")}},
         "ok false",
         0},
        {"launch_game installDir",
         "launch_game",
         {{"installDir", with_nul("Game", "x")}, {"exeName", "run.sh"}},
         "error refused installDir \"Game\\u0000x\": not a single plain name",
         0},
        {"launch_game exeName",
         "launch_game",
         {{"installDir", "Game"}, {"exeName", with_nul("run.sh", "x")}},
         "error refused exeName \"run.sh\\u0000x\": not a single plain name",
         0},
        // The document is fetched first whatever installDir holds; the stamp is then not
        // read at all, so the file the cut path would name ("ga", holding 2.0) plays no part.
        {"check_for_update installDir",
         "check_for_update",
         {{"installDir", with_nul("ga", "me")}, {"updateUrl", studio.url("/version.json")}},
         "ok \"2.0\"",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int requests_before = studio.requests();
        EXPECT_EQ(outcome(call(c.name, c.args, ctx)), c.expected);
        EXPECT_EQ(studio.requests() - requests_before, c.requests);
        EXPECT_EQ(snapshot(work.path()), before);
    }
}

TEST(Registry, NulOutsidePathsIsOrdinaryText) {
    // The version is content, not a path: it is recorded as given, after trimming.
    test::TempDir work;
    CountingStudio studio(one_entry_archive(work.path()));
    struct NoProgress final : EventSink {
        Result<void> emit(std::string_view, std::string) override { return {}; }
    } progress;
    Context install_ctx{progress, work.root()};
    const auto dest = work.path() / "Game";
    const auto result = call(
        "install_game",
        {{"url", studio.url("/game.zip")}, {"destPath", dest.string()}, {"version", with_nul("1", "0")}}, install_ctx);
    ASSERT_EQ(outcome(result), "ok \"Installation terminée\"");
    EXPECT_EQ(test::read_file(dest / ".version"), with_nul("1", "0"));
    EXPECT_EQ(test::read_file(dest / "entry.txt"), "archive bytes");
}

// The address space left to a child so small that no thread stack fits, so that
// std::thread fails the way it does when the system runs out of threads.
TEST(Registry, TaskThatCannotStartIsAnsweredWithAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves the address space this test limits";
#elif defined(_WIN32)
    GTEST_SKIP() << "Linux only: the address space is limited in a forked child (fork, RLIMIT_AS)";
#else
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string text = "no answer";
        // Room for small allocations, none for a thread's stack.
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long vm_kib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
        }
        // Threads ask for stacks larger than any an earlier test left in the C library's
        // cache of freed stacks, so a new one has to be mapped.
        pthread_attr_t large_stacks;
        pthread_attr_init(&large_stacks);
        pthread_attr_setstacksize(&large_stacks, std::size_t{64} << 20);
        pthread_setattr_default_np(&large_stacks);
        const rlim_t limit = (vm_kib + 1024) * 1024;
        const rlimit cap{limit, limit};
        if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) {
            text = "cannot limit the address space";
        } else {
            test::NoEvents events;
            Context ctx{events, "/nonexistent/"};
            ctx.studio_origin = "nowhere";  // should a thread start after all, it fails at once
            int answers = 0;
            const auto dispatched = dispatch("get_games_list", Json::object(), ctx, [&](Result<Json> result) {
                ++answers;
                text = result ? "ok" : result.error().text;
            });
            if (dispatched != Dispatch::handled || answers != 1)
                text = "answered " + std::to_string(answers) + " times";
        }
        const ssize_t ignored = ::write(report[1], text.data(), text.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal: " << WTERMSIG(status);
    EXPECT_EQ(text, "the command could not start: Resource temporarily unavailable (os error 11)");
#endif
}

TEST(InvokeDriver, AnswersEveryInputWithALineAndAnExitCode) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        bool usage_on_stderr;
    };
    const Case cases[] = {
        {"name that is not UTF-8", {"\xff"}, 1, "{\"error\":\"command `\xEF\xBF\xBD` not found\"}\n", false},
        {"name with UTF-8 and a bad byte",
         {"caf\xC3\xA9\xC3"},
         1,
         "{\"error\":\"command `caf\xC3\xA9\xEF\xBF\xBD` not found\"}\n",
         false},
        {"unknown name", {"install_games"}, 1, "{\"error\":\"command `install_games` not found\"}\n", false},
        {"NUL refused",
         {"install_game", R"({"url":"http://127.0.0.1:1/","destPath":"a\u0000b","version":""})"},
         1,
         "{\"error\":\"invalid argument `destPath` for command `install_game`: a path cannot hold a NUL "
         "character\"}\n",
         false},
#ifndef _WIN32  // a Windows command line is UTF-16: such bytes arrive as U+FFFD
        {"arguments not UTF-8", {"check_install", "{\"installDir\":\"\xff\"}"}, 2, "", true},
#endif
        {"no command", {}, 2, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {VELMORA_INVOKE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = test::run_program(argv);
#ifdef _WIN32
        // The Windows driver's standard output is in text mode: its line end is "\r\n".
        if (run.out.size() >= 2 && run.out.compare(run.out.size() - 2, 2, "\r\n") == 0)
            run.out.erase(run.out.size() - 2, 1);
#endif
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(!run.err.empty(), c.usage_on_stderr) << run.err;
    }
}

}  // namespace
}  // namespace velmora::commands
