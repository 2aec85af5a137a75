// uninstall_game, verify_game, repair_game and open_install_folder against real servers on
// 127.0.0.1 and real folders: links inside an install folder, damaged files of every kind,
// what a repair asks of the server, servers without Range support and servers that lie.
// Links, file modes and xdg-open are Linux-only cases here: Wine makes no symbolic links,
// and the Windows folder opener starts explorer.exe, which has no stand-in.
#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/registry.hpp"
#include "support/folder_tree.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace zw = velmora::zip_writer;
using velmora::commands::Context;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::tree_of;
using velmora::test::write_file;

// Collects the percentages the commands report, under a mutex so that an event emitted on another
// thread cannot race with take(). An event under a name other than install-progress or
// download-progress fails the running test, but its payload is still parsed as a number.
class Progress final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex_);
        // Dropped before the name check and the parse, so an install leaves nothing in percents_
        // under this name, and the ordering checks see the shared progress alone.
        if (name == "install-progress") return {};  // an install's own, beside the shared one
        EXPECT_EQ(name, "download-progress");
        percents_.push_back(std::stod(payload));
        return {};
    }
    // Hands over what has gathered and leaves the list empty, so a test can look at one command at
    // a time. Call it between commands, or the earlier one's percentages mix with the next one's.
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(percents_, {});
    }

private:
    std::mutex mutex_;
    std::vector<double> percents_;
};

// One request as the server saw it: the span it answered, or none for a whole body.
struct Seen {
    // First and last offset, both inclusive, as in a Content-Range header: the first 100 bytes are
    // (0, 99).
    std::optional<std::pair<std::size_t, std::size_t>> span;
    // Body bytes sent: last - first + 1 for a span, the full size for a whole body. Requests
    // answered with 416 are not recorded at all.
    std::size_t bytes = 0;
};

// /ranged/NAME answers one Range with 206 (416 past the end); /plain/NAME ignores Range;
// /liar/NAME answers the archive's end, then the span after the one asked for.
class Studio {
public:
    Studio() {
        server_->Get(R"(/(ranged|plain|liar)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string mode = req.matches[1];
            // Copies the body out, taking and releasing mutex_ inside body(). This has to stay
            // above the handler's own lock, since std::mutex is not recursive and locking it twice
            // on one thread would hang the server.
            const std::string data = body(req.matches[2]);
            // Both this and `suffix` read req.ranges, so they must be worked out before the ranges
            // are cleared below. In plain mode the header is disregarded by leaving the span
            // empty.
            const auto span = mode == "plain" ? std::nullopt : velmora::test::requested_span(req, data.size());
            // cpp-httplib stores a range such as "bytes=-500" with a first position of -1, so a
            // negative first means the client asked for the archive's end.
            const bool suffix = !req.ranges.empty() && req.ranges.front().first < 0;
            // The library's own range handling is replaced by the one under test here.
            const_cast<httplib::Request&>(req).ranges.clear();
            std::lock_guard lock(mutex_);
            // With the ranges cleared, set_content sends the full body as a plain 200, which is
            // how a server that does not know Range behaves.
            if (!span) {
                seen_.push_back({std::nullopt, data.size()});
                res.set_content(data, "application/zip");
                return;
            }
            auto [first, last] = *span;
            // This must precede the clamp: for an empty body, size() - 1 would wrap around. With 0
            // bytes stored, a first offset of 0 already lands here.
            if (first >= data.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
                return;
            }
            // A range may reach past the end: bytes 900-1999 of a 1000-byte body become 900-999.
            // The shift below also relies on last being at most size() - 1, or its subtraction
            // would wrap.
            last = std::min(last, data.size() - 1);
            // The lie moves the span forward by its own length, or by what is left if that is
            // less. In a 1000-byte body, 100-199 is answered as 200-299, and 900-949 as 950-999. A
            // span that already touches the end has a shift of 0 and is answered truthfully.
            // Suffix requests are spared so that the client gets a sound directory and meets the
            // lie at a record.
            if (mode == "liar" && !suffix) {
                const std::size_t shift = std::min(last - first + 1, data.size() - 1 - last);
                first += shift;
                last += shift;
            }
            seen_.push_back({std::make_pair(first, last), last - first + 1});
            res.status = 206;
            // Built from the shifted offsets, so the liar's header agrees with the bytes it sends
            // and disagrees with the request.
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(data.size()));
            res.set_content(data.substr(first, last - first + 1), "application/zip");
        });
        server_.start();
    }

    // Safe to call while the server runs; a later request for the same name gets the new body.
    void put(const std::string& name, std::string data) {
        std::lock_guard lock(mutex_);
        bodies_[name] = std::move(data);
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    // Returns the requests recorded since the last call and forgets them, so a test that counts
    // requests must first drop those of its setup.
    std::vector<Seen> take_seen() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::string body(const std::string& name) {
        std::lock_guard lock(mutex_);
        // An unknown name is inserted with an empty body, so it is answered like an empty archive,
        // not with 404.
        return bodies_[name];
    }

    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::vector<Seen> seen_;
    velmora::test::Served<> server_;  // last: stopped before the state its handlers use
};

// A fixed seed gives the same bytes on each run, and different seeds give files that differ, so a
// file swapped for its neighbour shows up as changed. Random bytes barely shrink under Deflate,
// which lets the tests reason about record sizes from file sizes.
std::string noise(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Returns the whole parsed answer, with both "damaged" and "compressedSize", not just the list of
// names. A failed command marks the test as failed and gives a JSON null, so the caller goes on.
nlohmann::json damaged(const velmora::Result<std::string>& answer) {
    EXPECT_TRUE(answer) << answer.error().text;
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
}

class Maintenance : public ::testing::Test {
protected:
    // A game of 24 incompressible files of 96 KiB (deflated, so records and data differ in
    // size), a folder entry, and entries unpacking skips.
    void SetUp() override {
        std::vector<zw::ZipEntrySpec> entries;
        entries.push_back(zw::stored_entry("bin/", ""));
        for (unsigned i = 0; i < 24; ++i) {
            entries.push_back(zw::deflated_entry("bin/part" + std::to_string(i) + ".dat", noise(96 << 10, i)));
        }
        entries.push_back(zw::stored_entry("game.exe", "MZ the game"));
        entries.push_back(zw::stored_entry("../outside.txt", "never written"));
        entries.push_back(zw::stored_entry(".version", "not the stamp"));
        for (auto& entry : entries) entry.flags |= 0x0800;
        const zw::BuiltZip built = zw::build_zip(entries);
        // Kept so that tests can compare traffic with the archive's size and serve altered copies;
        // first_central_ is where the first central directory record starts in it.
        archive_ = built.bytes;
        first_central_ = built.central_offsets.at(0);
        studio_.put("game.zip", archive_);
        // Installed through /plain, so the setup does not depend on the range handling that the
        // tests examine.
        ASSERT_TRUE(velmora::commands::install_game(ctx_, studio_.url("/plain/game.zip"), game_.string(), "1.4"));
        // The snapshot a repaired folder is compared with. It is taken from a real install, so it
        // has the stamp and lacks the skipped entries.
        fresh_ = tree_of(game_);
        // Forgets the install's own request and progress; otherwise the counts in each test would
        // include them.
        studio_.take_seen();
        progress_.take();
    }

    velmora::Result<std::string> verify(const std::string& path = "/ranged/game.zip") {
        return velmora::commands::verify_game(ctx_, "Game", studio_.url(path));
    }
    velmora::Result<std::string> repair(const std::string& path = "/ranged/game.zip") {
        return velmora::commands::repair_game(ctx_, "Game", studio_.url(path));
    }

    Studio studio_;
    TempDir temp_;
    Progress progress_;
    Context ctx_{progress_, temp_.root()};
    fs::path game_ = temp_.path() / "Game";
    std::string archive_;
    std::size_t first_central_ = 0;
    std::map<std::string, std::string> fresh_;
};

TEST_F(Maintenance, VerifyReportsEachKindOfDamageAndNothingElse) {
    // Each case damages the one shared folder, and the repair at the end of the loop body undoes
    // it for the next. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    const struct {
        const char* what;
        void (*damage)(const fs::path& game);
        std::vector<std::string> names;
    } cases[] = {
        {"sound", [](const fs::path&) {}, {}},
        {"truncated", [](const fs::path& g) { fs::resize_file(g / "bin/part3.dat", 1000); }, {"bin/part3.dat"}},
        {"changed byte",
         [](const fs::path& g) {
             std::string data = read_file(g / "bin/part7.dat");
             data[5000] ^= 1;
             write_file(g / "bin/part7.dat", data);
         },
         {"bin/part7.dat"}},
        {"missing", [](const fs::path& g) { fs::remove(g / "game.exe"); }, {"game.exe"}},
#ifndef _WIN32
        {"a link in its place",
         [](const fs::path& g) {
             // The link leads to another part of the same length with other bytes, so the right
             // size alone must not make part1.dat count as sound.
             fs::remove(g / "bin/part1.dat");
             fs::create_symlink(g / "bin/part2.dat", g / "bin/part1.dat");
         },
         {"bin/part1.dat"}},
#endif
        // Not written by unpacking, so not looked for: the skipped names and the stamp.
        {"stamp changed", [](const fs::path& g) { write_file(g / ".version", "0.1"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage(game_);
        const nlohmann::json answer = damaged(verify());
        EXPECT_EQ(answer["damaged"].get<std::vector<std::string>>(), c.names);
        // Deflated noise stays about its size; game.exe is stored.
        const auto size = answer["compressedSize"].get<std::uint64_t>();
        if (c.names.empty()) {
            // compressedSize covers the damaged entries' packed data: 0 when nothing is damaged,
            // 11 for game.exe because "MZ the game" is 11 bytes stored as is, and near 98304 for a
            // part, hence the bound of 90000.
            EXPECT_EQ(size, 0U);
        } else if (c.names[0] == "game.exe") {
            EXPECT_EQ(size, 11U);
        } else {
            EXPECT_GT(size, 90000U);
        }
        const auto percents = progress_.take();
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100.0);
        // Verify fetched the end and the directory only.
        for (const Seen& seen : studio_.take_seen()) EXPECT_TRUE(seen.span);
        // Puts the folder back for the next case. Only the number of entries is compared here; the
        // tests that follow compare contents as well.
        ASSERT_TRUE(repair());
        EXPECT_EQ(tree_of(game_).size(), fresh_.size());
        // Clears the repair's events and requests, so the next round judges its verify alone.
        progress_.take();
        studio_.take_seen();
    }
    // Resolved from Game, "../outside.txt" would land next to it, so this is where an escaped
    // entry would appear after the install and all the repairs.
    EXPECT_FALSE(fs::exists(temp_.path() / "outside.txt"));
}

TEST_F(Maintenance, RepairFetchesOnlyTheDamagedRecordsAndLeavesAFreshTree) {
    // Two kinds of damage: part4.dat has the wrong length, while part19.dat keeps its length and
    // differs in one bit, so only its contents give it away. Fourteen sound records of about 96
    // KiB lie between them, too wide a gap to be worth fetching.
    write_file(game_ / "bin/part4.dat", "short");
    std::string data = read_file(game_ / "bin/part19.dat");
    data[10] ^= 0x40;
    write_file(game_ / "bin/part19.dat", data);
    write_file(game_ / ".version", "1.4");

    const auto answer = repair();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Réparation terminée");
    EXPECT_EQ(tree_of(game_), fresh_);

    std::size_t fetched = 0;
    const auto seen = studio_.take_seen();
    for (const Seen& request : seen) {
        EXPECT_TRUE(request.span) << "a whole download";
        fetched += request.bytes;
    }
    // The end, the directory (already in the end here) and two records a long way apart.
    EXPECT_LE(seen.size(), 3U);
    // The parts alone come to 24 x 96 KiB, so a quarter is roughly 576 KiB. The two records need
    // about 192 KiB plus the archive's end, which leaves room for overhead but not for the records
    // in between.
    EXPECT_LT(fetched, archive_.size() / 4);
    EXPECT_GT(fetched, 2U * (96U << 10));
    // A second look finds nothing to do.
    EXPECT_TRUE(damaged(verify())["damaged"].empty());
}

TEST_F(Maintenance, NeighbouringRecordsGoInOneRequest) {
    // Three records that follow one another in the archive, so their spans touch and can be
    // joined.
    for (const char* name : {"bin/part10.dat", "bin/part11.dat", "bin/part12.dat"}) fs::remove(game_ / name);
    ASSERT_TRUE(repair());
    EXPECT_EQ(tree_of(game_), fresh_);
    const auto seen = studio_.take_seen();
    ASSERT_EQ(seen.size(), 2U);  // the end, then the three records as one span
    // Three parts are 294912 bytes unpacked; noise does not shrink and the headers add a little,
    // so one span holding all three has to exceed that.
    EXPECT_GT(seen[1].bytes, 3U * (96U << 10));
}

TEST_F(Maintenance, ServerWithoutRangeSupportGivesOneWholeDownload) {
    fs::remove(game_ / "bin/part0.dat");
    // As long as the original "MZ the game", with just the last letter changed, so a comparison of
    // sizes would miss it.
    write_file(game_ / "game.exe", "MZ the gamf");
    ASSERT_TRUE(repair("/plain/game.zip"));
    EXPECT_EQ(tree_of(game_), fresh_);
    const auto seen = studio_.take_seen();
    // The whole body that came back for the first request serves both the check and the repair; a
    // second request would mean downloading the archive again.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_FALSE(seen[0].span);
    // The download's own progress, then the check's: each ends at 100.
    const auto percents = progress_.take();
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100.0), 2);
}

TEST_F(Maintenance, LyingOrBrokenServersFailWithTheFetchOrReaderTextAndWriteNothingOutside) {
    // part5.dat lies well before the archive's end, so the liar has room to shift its span and the
    // answer cannot be right by chance.
    fs::remove(game_ / "bin/part5.dat");
    const std::string address = studio_.url("/liar/game.zip");
    auto answer = repair("/liar/game.zip");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "invalid range response for url (" + address + ")");
    EXPECT_FALSE(fs::exists(game_ / "bin/part5.dat"));

    // A directory damaged at its first record.
    std::string broken = archive_;
    // Spoils the signature that opens the first central record. The end record stays whole, so the
    // reader finds the directory and fails on reading it.
    broken[first_central_] = 'X';
    studio_.put("broken.zip", broken);
    answer = velmora::commands::verify_game(ctx_, "Game", studio_.url("/ranged/broken.zip"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text.rfind("invalid Zip archive: ", 0), 0U) << answer.error().text;

    studio_.put("empty.zip", "");
    // Zero bytes must give the same reader error whether or not the server handles Range.
    for (const char* path : {"/ranged/empty.zip", "/plain/empty.zip"}) {
        SCOPED_TRACE(path);
        answer = velmora::commands::repair_game(ctx_, "Game", studio_.url(path));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, "invalid Zip archive: Could not find EOCD");
    }
    // No server is expected on port 1, so the connection itself fails and the text is the fetch's,
    // not the reader's.
    answer = velmora::commands::repair_game(ctx_, "Game", "http://127.0.0.1:1/game.zip");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "error sending request for url (http://127.0.0.1:1/game.zip)");
    EXPECT_FALSE(fs::exists(game_ / "bin/part5.dat"));
    EXPECT_FALSE(fs::exists(temp_.path() / "outside.txt"));
}

#ifndef _WIN32
TEST_F(Maintenance, UninstallRemovesLinksButNotWhatTheyPointTo) {
    TempDir outside;
    write_file(outside.path() / "keep.txt", "keep");
    fs::create_directory(outside.path() / "folder");
    write_file(outside.path() / "folder" / "inner.txt", "inner");
    // One link to a file and one to a folder: removal that followed the second would delete
    // inner.txt outside the game. game.exe is made read-only as well, which must not stop the
    // uninstall.
    fs::create_symlink(outside.path() / "keep.txt", game_ / "bin" / "file-link");
    fs::create_directory_symlink(outside.path() / "folder", game_ / "folder-link");
    ::chmod((game_ / "game.exe").c_str(), 0444);

    auto answer = velmora::commands::uninstall_game(ctx_, "Game");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Désinstallation terminée");
    // symlink_status looks at the name itself, where exists() on the path would follow a link and
    // miss one that dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game_)));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep");
    EXPECT_EQ(read_file(outside.path() / "folder" / "inner.txt"), "inner");

    // Nothing there: done all the same. The install folder itself a link: only the link goes.
    EXPECT_TRUE(velmora::commands::uninstall_game(ctx_, "Game"));
    fs::create_directory_symlink(outside.path() / "folder", game_);
    EXPECT_TRUE(velmora::commands::uninstall_game(ctx_, "Game"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game_)));
    EXPECT_EQ(read_file(outside.path() / "folder" / "inner.txt"), "inner");
}

#endif  // _WIN32

TEST_F(Maintenance, EveryNewCommandRefusesWhatIsNotASingleName) {
    // "Game." and "Game " are the folder "Game" to Win32, "..." and " " the install root.
    for (const char* dir : {"..", "a/b", "C:", "", "a\\b", "Game.", "Game ", "Game. .", "...", " ", "CON", "nul.txt"}) {
        SCOPED_TRACE(dir);
        // dump() quotes and escapes the name as JSON, so a\b appears in the text as "a\\b" and the
        // empty name as "".
        const std::string refused = "refused installDir " + nlohmann::json(dir).dump() + ": not a single plain name";
        EXPECT_EQ(velmora::commands::uninstall_game(ctx_, dir).error().text, refused);
        EXPECT_EQ(velmora::commands::verify_game(ctx_, dir, studio_.url("/ranged/game.zip")).error().text, refused);
        EXPECT_EQ(velmora::commands::repair_game(ctx_, dir, studio_.url("/ranged/game.zip")).error().text, refused);
        EXPECT_EQ(velmora::commands::open_install_folder(ctx_, dir).error().text, refused);
    }
    // No request arrived, so the name is refused before anything is fetched.
    EXPECT_TRUE(studio_.take_seen().empty());
    EXPECT_TRUE(fs::exists(game_ / "game.exe"));
}

TEST_F(Maintenance, RegistryRunsTheNewCommandsWithItsArgumentRules) {
    using velmora::commands::Json;
    const struct {
        const char* name;
        Json args;
        std::optional<std::string> error;
    } cases[] = {
        {"verify_game", {{"installDir", "Game"}, {"url", studio_.url("/ranged/game.zip")}}, std::nullopt},
        {"verify_game",
         {{"installDir", "Game"}},
         "invalid argument `url` for command `verify_game`: the argument is missing"},
        {"repair_game",
         {{"installDir", 3}, {"url", "x"}},
         "invalid argument `installDir` for command `repair_game`: expected a string"},
        {"uninstall_game", Json::object(),
         "invalid argument `installDir` for command `uninstall_game`: the argument is missing"},
        {"open_install_folder",
         {{"installDir", nullptr}},
         "invalid argument `installDir` for command `open_install_folder`: expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result comes through a callback that may run on another thread, so a promise carries
        // it back and the loop waits for it before its locals go away.
        std::promise<velmora::Result<Json>> answer;
        auto answered = answer.get_future();
        const auto dispatched = velmora::commands::dispatch(
            c.name, c.args, ctx_, [&](velmora::Result<Json> result) { answer.set_value(std::move(result)); });
        // Bad arguments still count as handled; their error arrives through the callback. Checked
        // before get(), which would block for good if no callback were ever to come.
        ASSERT_EQ(dispatched, velmora::commands::Dispatch::handled);
        const auto result = answered.get();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text;
            // Even verify_game's answer is a JSON string holding JSON text, not an object.
            EXPECT_TRUE(result->is_string());
        }
    }
    // Command names are matched by exact case.
    EXPECT_EQ(velmora::commands::dispatch("Verify_game", Json::object(), ctx_, [](auto) {}),
              velmora::commands::Dispatch::not_found);
}

#ifndef _WIN32
TEST_F(Maintenance, OpenInstallFolderHandsTheFolderToXdgOpen) {
    // A stand-in xdg-open first on PATH, writing what it was given.
    TempDir bin;
    const fs::path record = bin.path() / "opened";
    // The script writes to opened.part and renames it, so `opened` appears with its full text and
    // the polling below cannot read a half-written file.
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".part'\nmv '" +
                                            record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    // Copied because the pointer from getenv may stop being valid once setenv changes PATH.
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
    const auto opened = velmora::commands::open_install_folder(ctx_, "Game");
    const auto missing = velmora::commands::open_install_folder(ctx_, "Absent");
    ::setenv("PATH", saved.c_str(), 1);
    // Checked after PATH is restored, since a failing ASSERT returns at once and would leave the
    // altered PATH to later tests.
    ASSERT_TRUE(opened) << opened.error().text;
    // The opener runs on its own after the command returns, so this waits up to 500 x 10 ms, or 5
    // seconds, for its record.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) ::usleep(10000);
    EXPECT_EQ(read_file(record), game_.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST_F(Maintenance, UninstallRefusesWhileAProgramFromTheFolderRunsAndGoesOnceItEnds) {
    // A real program started from the folder, as a launched game is.
    const fs::path program = game_ / "bin" / "sleeper";
    fs::copy_file("/bin/sleep", program);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    // Waits up to 5 seconds until /proc shows the copied program as the process's image, so the
    // uninstall is tried against a process that is really running from the folder.
    for (int i = 0; i < 500 && fs::read_symlink(exe) != program; ++i) ::usleep(10000);

    const auto refused = velmora::commands::uninstall_game(ctx_, "Game");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The process is killed and reaped before any result is checked, so a failed assertion leaves
    // no sleeper behind and the second uninstall finds it gone.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "le jeu est en cours d'exécution : quittez-le avant de le désinstaller");
    // The refusal came before anything was deleted: the game is still there.
    EXPECT_TRUE(fs::exists(game_ / "game.exe"));

    const auto removed = velmora::commands::uninstall_game(ctx_, "Game");
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(fs::exists(game_));
}

TEST_F(Maintenance, OpenInstallFolderWithoutAnOpenerSaysNoFileManagerWasFound) {
    TempDir bin;  // a PATH where no xdg-open lives
    const char* old_path = std::getenv("PATH");
    // Saved as a copy and put back before the checks, as in the xdg-open test above; here the old
    // PATH is replaced, not extended, so a real xdg-open on the system cannot be found.
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    const auto opened = velmora::commands::open_install_folder(ctx_, "Game");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text,
              "aucun gestionnaire de fichiers n'a été trouvé sur ce système (installez xdg-utils)");
}
#endif  // _WIN32

}  // namespace
