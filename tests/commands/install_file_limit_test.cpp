// install_game in a launcher process whose files may not grow past 100 KiB (`ulimit -f`):
// the archive is still held whole, the entries before the limit are written whole, and
// the entry that meets it stops there with the system's text, whether the launcher was
// started with SIGXFSZ ignored or at its default (which would end it midway).
// Linux only: Windows has no per-process file size limit (RLIMIT_FSIZE) nor SIGXFSZ.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/noise.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::test::noise;
using velmora::test::read_file;
using velmora::test::TempDir;
namespace zw = velmora::zip_writer;

constexpr rlim_t file_limit = 100 * 1024;

struct Exit {
    int code = -1;
    int signal = 0;
    std::string out;
};

// Runs velmora-invoke with RLIMIT_FSIZE at `file_limit` and SIGXFSZ ignored or at its default.
Exit run_limited(const std::vector<std::string>& arguments, bool ignore_xfsz, const fs::path& out_file) {
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    Exit exit;
    const pid_t pid = ::fork();
    if (pid < 0) return exit;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        struct sigaction action {};
        action.sa_handler = ignore_xfsz ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGXFSZ, &action, nullptr);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = file_limit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    exit.out = read_file(out_file);
    return exit;
}

TEST(InstallUnderFileSizeLimit, EarlierEntriesWholeThenTheSystemsText) {
    const std::string small = noise(10 * 1024, 1);
    const std::string large = noise(300 * 1024, 2);
    const std::string after = "after the large one";
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"stored", zw::build_zip({zw::stored_entry("small.bin", small), zw::stored_entry("large.bin", large),
                                  zw::stored_entry("after.txt", after)})
                       .bytes},
        {"deflated", zw::build_zip({zw::deflated_entry("small.bin", small), zw::deflated_entry("large.bin", large),
                                    zw::deflated_entry("after.txt", after)})
                         .bytes},
    };
    velmora::test::Served<> server;
    server->Get(R"(/(\w+)\.zip)", [&](const httplib::Request& req, httplib::Response& res) {
        for (const auto& [name, body] : archives)
            if (name == req.matches[1]) res.set_content(body, "application/zip");
    });
    server.start();

    TempDir temp;
    for (const auto& [name, body] : archives) {
        ASSERT_GT(body.size(), file_limit);
        for (const bool ignored : {true, false}) {
            SCOPED_TRACE(name + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ at its default"));
            const fs::path dest = temp.path() / (name + (ignored ? "-ignored" : "-default")) / "Game";
            const std::string args = R"({"url":")" + server.url("/" + name + ".zip") + R"(","destPath":")" +
                                     dest.string() + R"(","version":"1.0"})";
            const Exit exit = run_limited({VELMORA_INVOKE_PATH, "install_game", args}, ignored, temp.path() / "out");
            EXPECT_EQ(exit.signal, 0);
            EXPECT_EQ(exit.code, 1) << exit.out;
            EXPECT_NE(exit.out.find(R"x({"error":"File too large (os error 27)"})x"), std::string::npos) << exit.out;
            EXPECT_TRUE(read_file(dest / "small.bin") == small);
            ASSERT_TRUE(fs::exists(dest / "large.bin"));
            EXPECT_TRUE(read_file(dest / "large.bin") == large.substr(0, file_limit));
            EXPECT_FALSE(fs::exists(dest / "after.txt"));
            EXPECT_FALSE(fs::exists(dest / ".version"));
        }
    }
}

}  // namespace

#endif  // _WIN32
