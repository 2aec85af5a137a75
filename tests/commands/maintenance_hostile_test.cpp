// verify_game and repair_game against hostile archives and folders: a directory that
// places a record inside another entry's data, damaged Deflate data, an install that runs
// while a repair waits for the folder, links inside the folder, files this user may not
// read. The server is cpp-httplib's own Range handling on 127.0.0.1; the folders are real.
// Linux only: the cases rest on symbolic links, file modes and the flock table.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "platform/folder_lock.hpp"
#include "support/events.hpp"
#include "support/file_permissions.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/archive.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace zw = velmora::zip_writer;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;

std::string noise(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class HostileMaintenance : public ::testing::Test {
protected:
    void SetUp() override {
        server_->Get("/game.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/zip");
        });
        server_.start();
    }

    // Serves `entries` and installs them into Game.
    void install(const std::vector<zw::ZipEntrySpec>& entries) {
        archive_ = zw::build_zip(entries).bytes;
        const auto done = velmora::commands::install_game(ctx_, url(), game_.string(), "1.0");
        ASSERT_TRUE(done) << done.error().text;
    }
    std::string url() const { return server_.url("/game.zip"); }
    velmora::Result<std::string> verify() { return velmora::commands::verify_game(ctx_, "Game", url()); }
    velmora::Result<std::string> repair() { return velmora::commands::repair_game(ctx_, "Game", url()); }
    std::vector<std::string> damaged() {
        const auto answer = verify();
        EXPECT_TRUE(answer) << answer.error().text;
        if (!answer) return {"(failed)"};
        return nlohmann::json::parse(*answer)["damaged"].get<std::vector<std::string>>();
    }

    std::string archive_;
    velmora::test::Served<> server_;
    TempDir temp_;
    velmora::test::AnyEvents events_;
    velmora::commands::Context ctx_{events_, temp_.root()};
    fs::path game_ = temp_.path() / "Game";
};

std::vector<zw::ZipEntrySpec> three_chunks() {
    std::vector<zw::ZipEntrySpec> entries;
    for (unsigned i = 0; i < 3; ++i) {
        entries.push_back(zw::deflated_entry("bin/chunk" + std::to_string(i) + ".dat", noise(40 << 10, i)));
    }
    return entries;
}

// A folder record placed inside a.dat's data, and a.dat's CRC-32 recorded as that of its
// bytes with zeros from there up to the archive's end that the first request fetches:
// reading a.dat only up to the fake record and taking zeros for the bytes never fetched
// would pass the check. Install reads the real data and refuses it.
TEST_F(HostileMaintenance, ARecordPlacedInsideAnotherEntrysDataNeverStandsForUnfetchedBytes) {
    const std::string data = noise(512 << 10, 7);
    const std::size_t cut = 20000;
    zw::BuiltZip built = zw::build_zip({zw::stored_entry("a.dat", data), zw::stored_entry("x/", "")});
    const std::size_t data_start = built.local_offsets[0] + 30 + 5;
    const std::size_t end_start = built.bytes.size() - velmora::zip::Archive::end_records_window;
    std::string seen = data;
    std::fill(seen.begin() + cut, seen.begin() + (end_start - data_start), '\0');
    zw::put32(built.bytes, built.local_offsets[0] + 14, zw::crc32_of(seen));
    zw::put32(built.bytes, built.central_offsets[0] + 16, zw::crc32_of(seen));
    zw::put32(built.bytes, built.central_offsets[1] + 42, static_cast<std::uint32_t>(data_start + cut));
    archive_ = built.bytes;
    auto installed = velmora::commands::install_game(ctx_, url(), game_.string(), "1.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "Invalid checksum");

    fs::remove(game_ / "a.dat");
    const auto answer = repair();
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().text, "Invalid checksum");
    EXPECT_EQ(damaged(), std::vector<std::string>{"a.dat"});
}

// A flipped bit in a block header, which ISA-L takes and zlib refuses: the repair ends as
// an install does, with zlib's text and zlib's bytes in the file.
TEST_F(HostileMaintenance, DamagedDeflateDataEndsWithTheReferenceDecodersTextAsInstallDoes) {
    std::string script;
    for (int i = 1; i <= 3000; ++i)
        script += std::to_string(i) + ": Lorem ipsum " + std::to_string(i * 7919 % 1000) + "\n";
    std::string stream = zw::raw_deflate(script, 6);
    stream[23] = static_cast<char>(stream[23] ^ 0x80);
    zw::ZipEntrySpec entry = zw::stored_entry("script.txt", script);
    entry.method = 8;
    entry.data = stream;
    archive_ = zw::build_zip({zw::stored_entry("first.txt", "whole"), entry}).bytes;
    const auto installed = velmora::commands::install_game(ctx_, url(), game_.string(), "1.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text.rfind("i/o error: invalid ", 0), 0U) << installed.error().text;
    const std::string left = read_file(game_ / "script.txt");

    fs::remove(game_ / "script.txt");
    const auto answer = repair();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, installed.error().text);
    EXPECT_EQ(read_file(game_ / "script.txt"), left);
}

// True once a thread of this process waits for an flock (a "->" line of /proc/locks).
bool waiting_for_a_lock() {
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(pid) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An install that holds the folder while a repair waits for it changes files the repair
// had found sound: the repair compares once it holds the folder, so every file ends as
// the repair's archive has it, not a mix of both.
TEST_F(HostileMaintenance, RepairComparesTheFolderOnlyOnceItHoldsIt) {
    install(three_chunks());
    const std::string chunk1 = read_file(game_ / "bin/chunk1.dat");
    const std::string chunk2 = read_file(game_ / "bin/chunk2.dat");
    fs::remove(game_ / "bin/chunk0.dat");

    auto held = velmora::platform::FolderLock::acquire(game_.string());
    ASSERT_TRUE(held) << held.error().text;
    auto repaired = std::async(std::launch::async, [&] { return repair(); });
    while (!waiting_for_a_lock()) {
        ASSERT_NE(repaired.wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
            << "the repair ended without waiting for the folder";
    }
    // What another archive's install would leave.
    write_file(game_ / "bin/chunk1.dat", "another game's chunk 1");
    write_file(game_ / "bin/chunk2.dat", "another game's chunk 2");
    held = velmora::platform::FolderLock::acquire(temp_.path().string());  // lets go of Game
    const auto answer = repaired.get();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(read_file(game_ / "bin/chunk1.dat") == chunk1);
    EXPECT_TRUE(read_file(game_ / "bin/chunk2.dat") == chunk2);
    EXPECT_TRUE(damaged().empty());
}

// A link inside the folder that stays inside is followed by verify as by install and
// repair; one that leads out is not followed by any of them.
TEST_F(HostileMaintenance, LinksOnTheWayFollowTheInstallsRule) {
    install(three_chunks());
    fs::rename(game_ / "bin", game_ / "real");
    fs::create_directory_symlink("real", game_ / "bin");
    EXPECT_TRUE(damaged().empty());
    write_file(game_ / "real/chunk1.dat", "changed");
    EXPECT_EQ(damaged(), std::vector<std::string>{"bin/chunk1.dat"});
    const auto answer = repair();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(damaged().empty());
    EXPECT_TRUE(fs::is_symlink(game_ / "bin"));

    TempDir outside;
    fs::remove(game_ / "bin");
    fs::create_directory_symlink(game_ / "real", game_ / "bin");  // absolute: leads out by its form
    EXPECT_EQ(damaged().size(), 3U);
    const auto refused = repair();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("\"bin\" is a link that leads outside the install folder"), std::string::npos)
        << refused.error().text;
}

// A file this user may not read is damaged, and repair replaces it; a folder that cannot
// be searched is a failure that names the file.
TEST_F(HostileMaintenance, UnreadableFilesAreDamagedAndFailuresNameTheFile) {
    install(three_chunks());
    fs::permissions(game_ / "bin/chunk1.dat", fs::perms::none);
    write_file(game_ / "bin/chunk2.dat", "changed");
    {
        velmora::test::FilePermissionsApply apply;
        EXPECT_EQ(damaged(), (std::vector<std::string>{"bin/chunk1.dat", "bin/chunk2.dat"}));
        const auto answer = repair();
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_TRUE(damaged().empty());

        fs::permissions(game_ / "bin", fs::perms::owner_read | fs::perms::owner_write);
        const auto refused = verify();
        fs::permissions(game_ / "bin", fs::perms::owner_all);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text, "\"bin/chunk0.dat\": Permission denied (os error 13)");
    }
}

// Serves `body` at `path`, answering the one range asked for itself through a content
// provider (no copy of the body per request), `piece` bytes at a time with `pause` before
// each; a request without a range is refused with 404.
void serve_ranges(velmora::test::Served<>& server, const std::string& path, const std::string& body, std::size_t piece,
                  std::chrono::milliseconds pause = {}) {
    server->Get(path, [&body, piece, pause](const httplib::Request& req, httplib::Response& res) {
        if (req.ranges.size() != 1) {
            res.status = 404;
            return;
        }
        const auto [from, to] = req.ranges.front();
        const std::size_t size = body.size();
        const std::size_t first =
            from < 0 ? size - std::min(static_cast<std::size_t>(to), size) : static_cast<std::size_t>(from);
        const std::size_t last = from < 0 || to < 0 ? size - 1 : std::min(static_cast<std::size_t>(to), size - 1);
        const_cast<httplib::Request&>(req).ranges.clear();  // answered here
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        res.set_content_provider(
            last - first + 1, "application/zip",
            [&body, first, last, piece, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(pause);
                const std::size_t n = std::min(piece, last - first + 1 - offset);
                return sink.write(body.data() + first + offset, n);
            });
    });
    server.start();
}

// A server that answers the range asked for at a byte every 50 ms never falls silent for
// the stall time limit, yet would take hours: the check ends with the fetch's body text.
TEST_F(HostileMaintenance, ATricklingServerEndsTheCheckWithTheBodyError) {
    install(three_chunks());
    velmora::test::Served<> slow;
    serve_ranges(slow, "/game.zip", archive_, 1, std::chrono::milliseconds(50));
    ctx_.fetch.stall_timeout_seconds = 1;
    const auto answer = velmora::commands::verify_game(ctx_, "Game", slow.url("/game.zip"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "request or response body error");
}

// The memory budget of a test build, set while in scope.
class Budget {
public:
    explicit Budget(std::uint64_t bytes) { ::setenv("VELMORA_MEMORY_BUDGET", std::to_string(bytes).c_str(), 1); }
    ~Budget() { ::unsetenv("VELMORA_MEMORY_BUDGET"); }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;
};

// Resident memory that no file backs (anonymous and shared), at its highest of the events
// received: the records arrive between events.
class MemoryAtEvents final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view, std::string) override {
        peak_ = std::max(peak_, now());
        return {};
    }
    static std::uint64_t now() {
        std::uint64_t total = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
                total += std::stoull(line.substr(9)) * 1024;
            }
        }
        return total;
    }
    std::uint64_t peak_ = 0;
};

// Past the budget, the records a repair fetches go to the spill folder as a download's
// body does, and a directory larger than the budget is refused before it is asked for.
TEST_F(HostileMaintenance, RepairKeepsToTheMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow of the mapped file is anonymous memory of its own";
#endif
    const std::string big = noise(48 << 20, 9);
    install({zw::stored_entry("big.dat", big), zw::stored_entry("small.txt", "small")});
    fs::resize_file(game_ / "big.dat", 1000);
    velmora::test::Served<> server;
    serve_ranges(server, "/game.zip", archive_, 256 << 10);
    const Budget budget(std::uint64_t{4} << 20);
    MemoryAtEvents memory;
    const velmora::commands::Context ctx{memory, temp_.root()};
    const std::uint64_t before = MemoryAtEvents::now();
    const auto answer = velmora::commands::repair_game(ctx, "Game", server.url("/game.zip"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(read_file(game_ / "big.dat") == big);
    EXPECT_LT(memory.peak_ - std::min(before, memory.peak_), std::uint64_t{16} << 20);

    // An end record declaring a 1 GiB directory in a 2 GiB archive.
    std::string end(velmora::zip::Archive::end_records_window, '\0');
    const std::uint64_t total = (std::uint64_t{2} << 30) + end.size();
    const std::size_t record = end.size() - 22;
    zw::put32(end, record, 0x06054b50);
    zw::put16(end, record + 8, 1);
    zw::put16(end, record + 10, 1);
    zw::put32(end, record + 12, 1u << 30);
    zw::put32(end, record + 16, static_cast<std::uint32_t>(total - 22 - (1u << 30)));
    velmora::test::Served<> declaring;
    std::atomic<int> requests{0};
    declaring->Get("/huge.zip", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        if (req.ranges.size() != 1 || req.ranges.front().first >= 0) {
            res.status = 404;
            return;
        }
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(total - end.size()) + "-" +
                                            std::to_string(total - 1) + "/" + std::to_string(total));
        res.set_content(end, "application/zip");
    });
    declaring.start();
    const Budget sixteen(std::uint64_t{16} << 20);
    const auto refused = velmora::commands::verify_game(ctx_, "Game", declaring.url("/huge.zip"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "archive too large: its central directory exceeds the limit of 16777216 bytes");
    EXPECT_EQ(requests, 1);
}

}  // namespace
#endif
