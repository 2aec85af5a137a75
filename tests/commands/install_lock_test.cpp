// Two installs into one folder at once, from threads of one launcher and from two
// launcher processes: the second unpacks only after the first, so every file ends as one
// archive's file and the stamp names the archive the files came from.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "net/servers.hpp"
#include "platform/folder_lock.hpp"
#include "support/events.hpp"
#include "support/noise.hpp"
#include "support/program.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::test::noise;
using velmora::test::read_file;
using velmora::test::TempDir;

// The same file names in both archives, each with its own content.
constexpr int file_count = 6;
constexpr std::size_t file_bytes = std::size_t{3} << 20;

std::string file_name(int i) { return "data/part" + std::to_string(i) + ".pak"; }

std::map<std::string, std::string> game_files(std::uint32_t seed) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < file_count; ++i)
        files[file_name(i)] = noise(file_bytes, seed * 100 + static_cast<std::uint32_t>(i));
    return files;
}

std::string zip_of(const std::map<std::string, std::string>& files) {
    std::vector<velmora::zip_writer::ZipEntrySpec> entries;
    for (const auto& [name, data] : files) entries.push_back(velmora::zip_writer::stored_entry(name, data));
    return velmora::zip_writer::build_zip(entries).bytes;
}

// Serves /a.zip and /b.zip with their lengths declared, holding back each body's last byte
// until both requests have come that far: both downloads end at the same moment, so both
// installs reach their unpacking together.
class GatedStudio {
public:
    explicit GatedStudio(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
        server_->Get(R"(/(\w)\.zip)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string* body = &bodies_.at(req.matches[1]);
            res.set_content_provider(body->size(), "application/zip",
                                     [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         const std::size_t last = body->size() - 1;
                                         if (offset < last) {
                                             const std::size_t n = std::min<std::size_t>(last - offset, 1 << 20);
                                             return sink.write(body->data() + offset, n);
                                         }
                                         arrive_and_wait();
                                         return sink.write(body->data() + last, 1);
                                     });
        });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        gate_.notify_all();
        // Bounded, so a request that never comes cannot hold the test for ever.
        gate_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= 2; });
    }

    std::map<std::string, std::string> bodies_;
    std::mutex mutex_;
    std::condition_variable gate_;
    int arrived_ = 0;
    velmora::test::Served<> server_;  // last: stopped before the state its handlers use
};

class InstallLock : public ::testing::Test {
protected:
    // Both installs succeeded; the stamp names one archive, and every file is that
    // archive's, whole.
    void expect_one_archive(const fs::path& dest) {
        const std::string stamp = read_file(dest / ".version");
        ASSERT_TRUE(stamp == "A" || stamp == "B") << stamp;
        const auto& files = stamp == "A" ? files_a_ : files_b_;
        for (const auto& [name, data] : files) {
            const std::string held = read_file(dest / name);
            const char* whose = held == files_a_.at(name) ? "A" : held == files_b_.at(name) ? "B" : "neither";
            EXPECT_TRUE(held == data) << name << " holds " << held.size() << " bytes of " << whose
                                      << "'s file, the stamp says " << stamp;
        }
    }

    const std::map<std::string, std::string> files_a_ = game_files(1);
    const std::map<std::string, std::string> files_b_ = game_files(2);
    const std::map<std::string, std::string> bodies_ = {{"a", zip_of(files_a_)}, {"b", zip_of(files_b_)}};
    TempDir temp_;
    velmora::test::EnvOverride runtime_{{"XDG_RUNTIME_DIR", temp_.path().string()}};
};

TEST_F(InstallLock, TwoInstallsIntoOneFolderFromOneLauncherUnpackOneAfterTheOther) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        GatedStudio studio(bodies_);
        const fs::path dest = temp_.path() / ("Game" + std::to_string(round));
        velmora::test::AnyEvents events;
        const velmora::commands::Context ctx{events, temp_.root()};
        std::optional<velmora::Result<std::string>> result_a;
        std::optional<velmora::Result<std::string>> result_b;
        std::thread first([&] { result_a.emplace(install_game(ctx, studio.url("/a.zip"), dest.string(), "A")); });
        std::thread second([&] { result_b.emplace(install_game(ctx, studio.url("/b.zip"), dest.string(), "B")); });
        first.join();
        second.join();
        ASSERT_TRUE(*result_a) << result_a->error().text;
        ASSERT_TRUE(*result_b) << result_b->error().text;
        expect_one_archive(dest);
    }
}

TEST_F(InstallLock, TwoLauncherProcessesInstallingIntoOneFolderUnpackOneAfterTheOther) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        GatedStudio studio(bodies_);
        const fs::path dest = temp_.path() / ("Game" + std::to_string(round));
        const auto invoke = [&](const std::string& archive, const std::string& version) {
            // Built as JSON so that a Windows path's backslashes arrive escaped.
            const std::string args =
                nlohmann::json{{"url", studio.url(archive)}, {"destPath", dest.string()}, {"version", version}}.dump();
            return velmora::test::run_program({VELMORA_INVOKE_PATH, "install_game", args});
        };
        velmora::test::ProgramRun run_a;
        velmora::test::ProgramRun run_b;
        std::thread first([&] { run_a = invoke("/a.zip", "A"); });
        std::thread second([&] { run_b = invoke("/b.zip", "B"); });
        first.join();
        second.join();
        ASSERT_EQ(run_a.exit_code, 0) << run_a.out << run_a.err;
        ASSERT_EQ(run_b.exit_code, 0) << run_b.out << run_b.err;
        expect_one_archive(dest);
    }
}

// While an install holds a folder, an install into another folder, check_install and
// launch_game of the held one go on; a second install into the held folder waits for it.
TEST_F(InstallLock, OnlyInstallsIntoTheSameFolderWait) {
    velmora::test::Served<> server;
    const std::string small = zip_of({{"game.sh", "#!/bin/sh\n"}});
    server->Get("/small.zip",
                [&](const httplib::Request&, httplib::Response& res) { res.set_content(small, "application/zip"); });
    server.start();
    velmora::test::AnyEvents events;
    const velmora::commands::Context ctx{events, temp_.root()};
    const fs::path held_folder = temp_.path() / "Held";
    fs::create_directories(held_folder);
    auto held = velmora::platform::FolderLock::acquire((temp_.path() / "." / "Held" / "").string());
    ASSERT_TRUE(held) << held.error().text;

    std::optional<velmora::Result<std::string>> waiting;
    std::atomic<bool> answered{false};
    std::thread second([&] {
        waiting.emplace(install_game(ctx, server.url("/small.zip"), held_folder.string(), "2"));
        answered = true;
    });
    const auto other = install_game(ctx, server.url("/small.zip"), (temp_.path() / "Other").string(), "1");
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_FALSE(velmora::commands::check_install(ctx, "Held", "game.sh"));
    EXPECT_FALSE(velmora::commands::launch_game(ctx, "Held", "game.sh"));
    EXPECT_FALSE(answered);
    EXPECT_FALSE(fs::exists(held_folder / "game.sh"));
    held = velmora::platform::FolderLock::acquire(temp_.path().string());  // lets go of Held
    second.join();
    ASSERT_TRUE(*waiting) << waiting->error().text;
    EXPECT_EQ(read_file(held_folder / ".version"), "2");
}

}  // namespace
