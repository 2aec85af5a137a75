// update_launcher on Windows against a real HTTP server on 127.0.0.1, real files and real
// processes; the stand-in updaters are signed at build time (WindowsTestSigning). The
// in-process cases always fail before the start (a start would end the test program); the
// start itself runs through velmora-invoke.exe in a child process.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "commands/updater_studio.hpp"
#include "platform/os_error.hpp"
#include "support/events.hpp"
#include "support/host_shell.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::commands::Context;
using velmora::commands::update_launcher;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::under_wine;
using velmora::test::write_file;

constexpr const char* updater_name = "VELMORALAUNCHER_UPDATE.exe";
constexpr std::string_view verification_failed = "the downloaded updater failed verification: ";

// A program's first bytes, and the body of the held response.
class Studio : public velmora::test::UpdaterStudio {
public:
    Studio() : UpdaterStudio("MZ", "MZ not a program") {}
};

class SelfUpdate : public testing::Test {
protected:
    void SetUp() override {
#ifndef VELMORA_SIGNED_UPDATERS
        GTEST_SKIP() << "this build made no signed test updaters";
#else
        signed_ = VELMORA_SIGNED_UPDATERS;
        std::string identity = read_file(signed_ / "identity.txt");
        while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r')) identity.pop_back();
        ctx_.publisher_identity = identity;
#endif
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        if (!previous_.empty()) fs::current_path(previous_);
    }

    fs::path updater() const { return dir_.path() / updater_name; }
    std::string program(const char* name) const { return read_file(signed_ / name); }

    TempDir dir_;
    fs::path previous_;
    fs::path signed_;
    velmora::test::NoEvents events_;
    Context ctx_{events_, dir_.root()};
    Studio studio_;
};

TEST_F(SelfUpdate, FileFailingVerificationIsLeftCompleteAndNotStarted) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* reason;  // exact under Wine, where the chain to a test root is accepted
    };
    const Case cases[] = {
        {"404 page", 404, "<!DOCTYPE html>\n<html><body><h1>Not Found</h1></body></html>\n", nullptr},
        {"empty body", 200, "", nullptr},
        {"unsigned program", 200, program("unsigned.exe"), nullptr},
        {"signed by another publisher", 200, program("other.exe"),
         "the file is signed, but not by the publisher's key"},
    };
    write_file(updater(), "an earlier updater, longer than some of the new bodies");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        studio_.put(c.name, c.status, c.body);
        auto outcome = update_launcher(ctx_, studio_.url("/file/" + std::string(c.name)));
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().text.starts_with(verification_failed)) << outcome.error().text;
        if (c.reason != nullptr && under_wine()) {
            EXPECT_EQ(outcome.error().text, std::string(verification_failed) + c.reason);
        }
        EXPECT_EQ(read_file(updater()), c.body);
        EXPECT_FALSE(fs::exists(dir_.path() / "updater-ran"));
    }
}

TEST_F(SelfUpdate, MalformedPublisherIdentityFailsClosed) {
    studio_.put("good", 200, program("good.exe"));
    const std::string good_identity = ctx_.publisher_identity;
    for (const std::string& identity : {std::string(), std::string("not base64!"), good_identity + "AAAA"}) {
        SCOPED_TRACE(identity);
        ctx_.publisher_identity = identity;
        auto outcome = update_launcher(ctx_, studio_.url("/file/good"));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, std::string(verification_failed) +
                                            "the publisher identity is not the base64 SHA-256 of a public key");
    }
}

TEST_F(SelfUpdate, FetchFailureLeavesAnEarlierUpdaterUntouched) {
    write_file(updater(), "earlier updater");
    auto outcome = update_launcher(ctx_, "nope");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "builder error");
    EXPECT_EQ(read_file(updater()), "earlier updater");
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
        {"/file/hundred", 16, "response body too large: more than 16 bytes"},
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
    studio_.put("good", 200, program("good.exe"));

    // A folder in the way.
    fs::create_directory(updater());
    auto outcome = update_launcher(ctx_, studio_.url("/file/good"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, velmora::platform::os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::is_directory(updater()));
    fs::remove(updater());

    // An earlier updater still holding its file, as a running program holds its image.
    write_file(updater(), "the running updater");
    HANDLE held = ::CreateFileW(updater().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    outcome = update_launcher(ctx_, studio_.url("/file/good"));
    ::CloseHandle(held);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, velmora::platform::os_error_text(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_file(updater()), "the running updater");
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
    EXPECT_TRUE(first->error().text.starts_with(verification_failed)) << first->error().text;
    EXPECT_EQ(read_file(updater()), "MZ not a program");
}

// ---- the driver in a child process, with the build's compiled-in identity --------------

TEST(SelfUpdateDriver, SignedUpdaterIsStartedThroughCmdAndTheLauncherEndsWithCodeZero) {
#ifndef VELMORA_SIGNED_UPDATERS
    GTEST_SKIP() << "this build made no signed test updaters";
#else
    Studio studio;
    const std::string good = read_file(fs::path(VELMORA_SIGNED_UPDATERS) / "good.exe");
    studio.put("good", 200, good);
    TempDir work;
    write_file(work.path() / updater_name, "an earlier updater, to be replaced entirely by the new one");
    const auto driver = velmora::test::run_program(
        {VELMORA_INVOKE_PATH, "update_launcher", "{\"url\":\"" + studio.url("/file/good") + "\"}"}, {}, work.path());
    if (driver.exit_code != 0 && !under_wine() && driver.out.find("0x800B0109") != std::string::npos) {
        GTEST_SKIP() << "the demo certificate is not trusted on this machine";
    }
    EXPECT_EQ(driver.exit_code, 0) << driver.out << driver.err;
    EXPECT_EQ(driver.out, "");
    EXPECT_EQ(read_file(work.path() / updater_name), good);
    // The stand-in records the folder it runs in: the launcher's working folder.
    const fs::path marker = work.path() / "updater-ran";
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
    const std::wstring folder = work.path().wstring();
    EXPECT_EQ(read_file(marker),
              std::string(reinterpret_cast<const char*>(folder.data()), folder.size() * sizeof(wchar_t)));
#endif
}

}  // namespace

#endif  // _WIN32
