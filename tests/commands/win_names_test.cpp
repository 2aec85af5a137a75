// The maintenance commands and the Win32 name rules, under Wine as on Windows: entries that
// only the "\\?\" form can reach, names of one letter case apart, the version stamp in
// every spelling the file system takes for it, and batch files as games.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "platform/read_file.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace velmora::commands {
namespace {

namespace zw = zip_writer;

// The literal item at `path`, as only the "\\?\" form names it.
std::wstring literal(std::filesystem::path path) { return L"\\\\?\\" + path.make_preferred().wstring(); }

bool exists_literally(const std::filesystem::path& path) {
    return ::GetFileAttributesW(literal(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void overwrite_literally(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE file = ::CreateFileW(literal(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(file);
}

// The answer, or the error text marked as one.
std::string outcome(const Result<std::string>& answer) { return answer ? *answer : "error: " + answer.error().text; }

class NoEvents final : public EventSink {
public:
    Result<void> emit(std::string_view, std::string) override { return {}; }
};

class WindowsNames : public ::testing::Test {
protected:
    void serve(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<zw::ZipEntrySpec> entries;
        for (const auto& [name, content] : files) entries.push_back(zw::stored_entry(name, content));
        archive_ = zw::build_zip(entries).bytes;
        server_->Get("/game.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/zip");
        });
        server_.start();
    }
    Result<std::string> install() { return install_game(ctx_, server_.url("/game.zip"), temp_.root() + "Game", "1.0"); }
    nlohmann::json damaged() {
        auto answer = verify_game(ctx_, "Game", server_.url("/game.zip"));
        EXPECT_TRUE(answer) << answer.error().text;
        return answer ? nlohmann::json::parse(*answer)["damaged"] : nlohmann::json();
    }
    Result<std::string> repair() { return repair_game(ctx_, "Game", server_.url("/game.zip")); }
    std::string stamp() {
        auto read = platform::read_small_file(temp_.root() + "Game\\.version");
        return read ? *read : "unreadable: " + read.error().text;
    }

    test::TempDir temp_;
    NoEvents events_;
    Context ctx_{events_, temp_.root()};
    std::filesystem::path game_ = temp_.path() / "Game";
    std::string archive_;
    test::Served<> server_;
};

TEST_F(WindowsNames, WhatInstallWritesVerifyRepairAndUninstallReach) {
    // Past 260 characters from the install root on.
    std::string deep;
    for (int level = 0; level < 6; ++level) deep += std::string(60, static_cast<char>('a' + level)) + "/";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"CON", "console"}, {"con.txt", "console text"}, {"NUL", "null"},           {"COM1", "port"},   {"a.", "dot"},
        {"b ", "space"},    {"sub./x", "in sub."},       {deep + "far.bin", "far"}, {"game.exe", "MZ"},
    };
    serve(files);
    ASSERT_EQ(outcome(install()), "Installation terminée");
    for (const auto& [name, content] : files) EXPECT_TRUE(exists_literally(game_ / name)) << name;
    EXPECT_EQ(damaged(), nlohmann::json::array());

    overwrite_literally(game_ / "CON", "changed");
    overwrite_literally(game_ / "a.", "changed");
    overwrite_literally(game_ / (deep + "far.bin"), "changed");
    EXPECT_EQ(damaged(), nlohmann::json({"CON", "a.", deep + "far.bin"}));
    ASSERT_EQ(outcome(repair()), "Réparation terminée");
    EXPECT_EQ(damaged(), nlohmann::json::array());
    EXPECT_EQ(stamp(), "1.0");

    ASSERT_EQ(outcome(uninstall_game(ctx_, "Game")), "Désinstallation terminée");
    EXPECT_FALSE(exists_literally(game_));
}

TEST_F(WindowsNames, OneFilePerNameWithoutRegardToCaseAndTheStampNeverAnEntrys) {
    serve({{"A.txt", "first"},
           {"a.txt", "second"},
           {"Dir/x", "one"},
           {"dir/X", "two"},
           {".VERSION", "9.9"},
           {".version::$DATA", "8.8"},
           {".Version:extra", "7.7"},
           {"game.exe", "MZ"}});
    ASSERT_EQ(outcome(install()), "Installation terminée");
    EXPECT_EQ(test::read_file(game_ / "a.txt"), "second");
    EXPECT_EQ(test::read_file(game_ / "dir" / "x"), "two");
    EXPECT_EQ(stamp(), "1.0");
    // Settled: nothing to rewrite, however often asked.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(damaged(), nlohmann::json::array());
        ASSERT_EQ(outcome(repair()), "Réparation terminée");
        EXPECT_EQ(stamp(), "1.0");
    }
    // A damaged file is rewritten under the name it has, with the last entry's bytes.
    overwrite_literally(game_ / "A.txt", "changed");
    EXPECT_EQ(damaged(), nlohmann::json({"a.txt"}));
    ASSERT_EQ(outcome(repair()), "Réparation terminée");
    EXPECT_EQ(test::read_file(game_ / "A.txt"), "second");
    EXPECT_EQ(stamp(), "1.0");
}

TEST_F(WindowsNames, AnExecutablePast260CharactersIsFoundAndRemoved) {
    const std::string dir(200, 'g');
    const std::string exe = std::string(100, 'e') + ".exe";
    ASSERT_TRUE(::CreateDirectoryW(literal(temp_.path() / dir).c_str(), nullptr));
    overwrite_literally(temp_.path() / dir / exe, "MZ");
    EXPECT_TRUE(check_install(ctx_, dir, exe));
    EXPECT_FALSE(check_install(ctx_, dir, "other.exe"));
    ASSERT_EQ(outcome(uninstall_game(ctx_, dir)), "Désinstallation terminée");
    EXPECT_FALSE(exists_literally(temp_.path() / dir));
}

TEST_F(WindowsNames, BatchFilesAreNotStartedAsGames) {
    std::filesystem::create_directories(game_);
    for (const char* name : {"run.bat", "RUN.CMD", "run.Bat"}) {
        test::write_file(game_ / name, "@echo off\r\n");
        const auto started = launch_game(ctx_, "Game", name);
        ASSERT_FALSE(started) << name;
        EXPECT_EQ(started.error().text,
                  "refused exeName " + nlohmann::json(name).dump() + ": a batch file is not a program");
    }
}

}  // namespace
}  // namespace velmora::commands
#endif  // _WIN32
