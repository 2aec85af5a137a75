// install_game against a real HTTP server on 127.0.0.1 and real folders.
#include <gtest/gtest.h>
#include <httplib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "commands/install_download.hpp"
#include "net/servers.hpp"
#include "platform/os_error.hpp"
#include "support/cache_home.hpp"
#include "support/noise.hpp"
#include "support/served.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::commands::Context;
using velmora::commands::install_game;
using velmora::test::noise;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;

using velmora::test::cache_folder_of;
using velmora::test::cache_home_variable;

// Whether `folder` holds nothing a spilled archive left. On Windows the install locks live
// in the cache folder too, so their "locks" folder may be there.
bool holds_no_spill(const fs::path& folder) {
#ifdef _WIN32
    // A folder that was never made counts as holding no spill here. The Linux branch has no such
    // check: is_empty throws on a missing path, so callers there must be sure that the folder
    // exists.
    if (!fs::exists(folder)) return true;
    for (const auto& item : fs::directory_iterator(folder)) {
        // Any file, or a folder under another name, counts as a leftover. A plain file called
        // "locks" does too, because both conditions must hold.
        if (!(item.is_directory() && item.path().filename() == "locks")) return false;
    }
    return true;
#else
    return fs::is_empty(folder);
#endif
}

// ---- archives: stored entries, UTF-8 names, optional Unix modes -----------------------

struct ZipItem {
    // A name ending in "/" makes a folder entry, as in {"data/", ""}. Names go into the archive
    // exactly as given, so tests can pass "..", backslashes or the same name twice.
    std::string name;
    std::string data;
    std::optional<std::uint32_t> unix_mode = std::nullopt;  // st_mode bits, made on Unix
    // Sets the flag and adds the header, but leaves the payload as plain bytes. It serves to test
    // the refusal, not decryption.
    bool encrypted = false;
    // Spoils the recorded checksum and not the data, so a reader gets every byte before the
    // mismatch can show.
    bool bad_crc = false;
};

// Keeps the order of `items`, which many tests rely on to tell what was written before a failure
// from what would have come after it.
std::string make_zip(const std::vector<ZipItem>& items) {
    std::vector<velmora::zip_writer::ZipEntrySpec> entries;
    for (const ZipItem& item : items) {
        auto entry = velmora::zip_writer::stored_entry(item.name, item.data);
        // Bit 11 marks the name as UTF-8. This is an assignment, so it has to come before the
        // encryption bit is or-ed in, or that bit would be lost.
        entry.flags = 0x0800;
        if (item.encrypted) {
            // An encrypted entry carries the 12-byte encryption header before its data.
            entry.flags |= 1;
            // The stored data grows by the header: "secret" takes 6 + 12 = 18 bytes in the
            // archive.
            entry.data = std::string(12, '\x5a') + item.data;
        }
        // Flipping one bit yields a different checksum whatever the right one was, so the entry is
        // sure to mismatch.
        if (item.bad_crc) entry.crc ^= 1;
        // The high byte names the system that made the entry, 3 being Unix, and the low byte is
        // the format version, 20 for 2.0. Without a mode the high byte is 0, so the attributes are
        // not to be read as Unix modes.
        entry.made_by = item.unix_mode ? (3u << 8) | 20u : 20u;
        // Unix modes sit in the upper 16 bits: 0100777 is 0x81FF, which becomes 0x81FF0000. The
        // dereference binds tighter than the shift, so the mode itself is shifted.
        entry.external_attributes = item.unix_mode ? *item.unix_mode << 16 : 0u;
        entries.push_back(std::move(entry));
    }
    return velmora::zip_writer::build_zip(entries).bytes;
}

// ---- the studio stand-in ---------------------------------------------------------------

// Serves bodies by path: /fixed/<name> with Content-Length, /chunked/<name> chunked,
// /missing as a 404 HTML page, /broken/<name> cut off halfway through a declared length.
class Studio {
public:
    // Routes are registered before the server starts, so no request can meet a half-filled table.
    // The handlers capture `this` and take what follows the route's prefix as the name to look up.
    Studio() {
        server_->Get(R"(/fixed/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(body(req.matches[1]), "application/zip");
        });
        // Sends no total length, so the client cannot work out a percentage. A body of 2,500 bytes
        // goes out as 1,000, 1,000 and 500, and the next call, with the offset at the end,
        // finishes the stream.
        server_->Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The provider runs after this handler has returned, so the body lives in a shared_ptr
            // that the lambda holds. A reference to a local string would dangle.
            auto data = std::make_shared<std::string>(body(req.matches[1]));
            res.set_chunked_content_provider("application/zip", [data](std::size_t offset, httplib::DataSink& sink) {
                if (offset < data->size()) {
                    const std::size_t n = std::min<std::size_t>(1000, data->size() - offset);
                    sink.write(data->data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
        });
        server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            // The 40,000 blanks make the page long enough to arrive in several pieces, which the
            // test that expects more than one progress event for it depends on.
            res.set_content("<html><body><h1>404 Not Found</h1>" + std::string(40000, ' ') + "</body></html>",
                            "text/html");
        });
        // Declares the full size and sends half of it. The first call, at offset 0, writes size /
        // 2 bytes; the next one sees an offset above 0 and returns false. Bodies need at least two
        // bytes, since half of one byte is nothing and the offset would stay at 0.
        server_->Get(R"(/broken/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto data = std::make_shared<std::string>(body(req.matches[1]));
            res.set_content_provider(data->size(), "application/zip",
                                     [data](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;  // drop the connection
                                         sink.write(data->data(), data->size() / 2);
                                         return true;
                                     });
        });
        server_.start();
    }

    // Replaces what an earlier call stored under the name, so a test can serve a new archive at
    // the same address between two installs.
    void put(const std::string& name, std::string data) {
        std::lock_guard lock(mutex_);
        bodies_[name] = std::move(data);
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    // Returns a copy made under the lock, so a response keeps its bytes even if put() replaces
    // them meanwhile. A name that was never put gives an empty body and not a 404, because
    // operator[] inserts an empty string; that insertion also means even lookups change the map
    // and need the lock.
    std::string body(const std::string& name) {
        std::lock_guard lock(mutex_);
        return bodies_[name];
    }
    // Guards bodies_, which the test thread fills while the server's threads read it.
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    velmora::test::Served<> server_;  // last: stopped before the state its handlers use
};

// Records every event; can refuse them to stand in for a shell that does not take them.
class RecordingSink final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // Checked before the name, so a refusing sink turns away both kinds of event. The text is
        // what the install is then expected to return as its own error.
        if (refuse) return velmora::fail("the page is gone");
        if (name == velmora::commands::install_progress_event) return {};  // the resume tests look at these
        EXPECT_EQ(name, "download-progress");
        // The payload has to be a bare JSON number such as 42.5; stod throws on text that does not
        // start with a number.
        percents_.push_back(std::stod(payload_json));
        return {};
    }
    // Hands out a copy taken under the lock. Values pile up over the life of the sink, so two
    // installs through one sink give two rising runs, which the monotonic check would reject.
    std::vector<double> percents() {
        std::lock_guard lock(mutex_);
        return percents_;
    }
    // Set it before the install starts: emit() reads it under the mutex, but the tests write it
    // without one.
    bool refuse = false;

private:
    std::mutex mutex_;
    std::vector<double> percents_;
};

// Events must rise monotonically and end at exactly 100.
void expect_full_progress(const std::vector<double>& percents) {
    // Fatal, because front() and back() below must not be called on an empty vector. It leaves
    // this helper alone; the calling test goes on.
    ASSERT_FALSE(percents.empty());
    // Equal neighbours pass, so a repeated percentage is allowed while a step back is not.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // There must be no opening event at 0: the first one already reports some progress.
    EXPECT_GT(percents.front(), 0.0);
    EXPECT_EQ(percents.back(), 100.0);
}

velmora::net::FetchOptions quick_retries() {
    velmora::net::FetchOptions options;
    options.first_retry_pause = std::chrono::milliseconds(1);
    return options;
}

// The text a successful install returns, compared byte for byte.
constexpr std::string_view done_text = "Installation terminée";
constexpr std::string_view no_eocd = "invalid Zip archive: Could not find EOCD";

// Gives each test its own server, temporary folder, sink and context. Members are built in the
// order they are declared, so dest_ must stay below temp_, and ctx_ below both sink_ and temp_,
// whose values it takes.
class InstallGame : public ::testing::Test {
protected:
#ifndef _WIN32
    // Modes are restored under the umask; a known one makes the expected modes fixed.
    void SetUp() override { old_umask_ = ::umask(022); }
    // The umask belongs to the whole process, so a value left behind would change the modes of
    // files made by later tests.
    void TearDown() override { ::umask(old_umask_); }
#endif

    // Runs a whole install through the shared ctx_ and dest_. `path` carries the route as well as
    // the name, as in "/fixed/game.zip", and the route decides how the body is delivered.
    velmora::Result<std::string> install(const std::string& path, const std::string& version = "1.0") {
        return install_game(ctx_, studio_.url(path), dest_.string(), version);
    }
    // perms::mask covers the setuid, setgid and sticky bits as well as the nine ordinary ones, so
    // a special bit that got through would make a comparison fail. Links are followed.
    static fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

    Studio studio_;
    TempDir temp_;
    // Neither "root" nor the folder below it exists at the start. Tests can therefore look for
    // "root" to learn whether an install reached the disk at all.
    fs::path dest_ = temp_.path() / "root" / "Game One";
    RecordingSink sink_;
    // A broken body is tried again at once, not after the player's pauses.
    Context ctx_{sink_, temp_.root(), std::string(velmora::settings::studio_origin), quick_retries()};
#ifndef _WIN32
    mode_t old_umask_ = 0;
#endif
};

TEST_F(InstallGame, ChunkedResponseInstallsWithoutEvents) {
    // The archive mixes an explicit folder entry with a file inside that folder, so making "data"
    // for one must not clash with needing it for the other.
    studio_.put("game.zip", make_zip({{"game.exe", "MZ binary"}, {"data/", ""}, {"data/level.bin", "level"}}));
    const auto result = install("/chunked/game.zip", "2.1");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, done_text);
    // A chunked response announces no total, so there is nothing to take a percentage of and not
    // even a final 100 is sent.
    EXPECT_TRUE(sink_.percents().empty());
    EXPECT_EQ(read_file(dest_ / "game.exe"), "MZ binary");
    EXPECT_EQ(read_file(dest_ / "data" / "level.bin"), "level");
    EXPECT_EQ(read_file(dest_ / ".version"), "2.1");
}

// The install folder is made after the body has arrived and before the archive is opened, so a
// complete body that is no archive leaves an empty folder. The 404 page takes the same way: its
// status is no error here, its HTML is downloaded with full progress and then fails for want of an
// end record.
TEST_F(InstallGame, BodiesThatAreNoArchiveLeaveOnlyTheFolder) {
    studio_.put("empty", "");
    const struct {
        std::string path;
        bool events;
    } cases[] = {{"/fixed/empty", false}, {"/missing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Removed for each case, so that finding the folder afterwards proves that this very call
        // made it.
        fs::remove_all(temp_.path() / "root");
        // A sink per case keeps the events of one from being counted in the other.
        RecordingSink sink;
        Context ctx{sink, temp_.root()};
        const auto result = install_game(ctx, studio_.url(c.path), dest_.string(), "1.0");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, no_eocd);
        EXPECT_TRUE(fs::is_directory(dest_));
        EXPECT_TRUE(fs::is_empty(dest_));
        if (c.events) {
            expect_full_progress(sink.percents());
            EXPECT_GT(sink.percents().size(), 1u);
        } else {
            EXPECT_TRUE(sink.percents().empty());
        }
    }
}

TEST_F(InstallGame, ArchiveWithoutEntriesWritesFolderAndStamp) {
    // An archive without entries is still valid, unlike the empty body, so the install succeeds
    // and writes its stamp.
    studio_.put("none.zip", make_zip({}));
    const auto result = install("/fixed/none.zip", "0.9");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(dest_ / ".version"), "0.9");
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_), fs::directory_iterator{}), 1);
    expect_full_progress(sink_.percents());
}

TEST_F(InstallGame, FilesOnlyArchiveGetsItsParentFolders) {
    std::string big(200000, 'x');
    // No folder entries are given, so every parent has to come from the file names. The second
    // name uses backslashes, which count as level separators too.
    studio_.put("files.zip",
                make_zip({{"bin/x64/game.exe", big}, {"assets\\sounds\\a.ogg", "ogg"}, {"readme.txt", "hi"}}));
    const auto result = install("/fixed/files.zip");
    ASSERT_TRUE(result) << result.error().text;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200,000-byte strings on a
    // mismatch.
    EXPECT_TRUE(read_file(dest_ / "bin" / "x64" / "game.exe") == big);
    EXPECT_EQ(read_file(dest_ / "assets" / "sounds" / "a.ogg"), "ogg");
    EXPECT_EQ(read_file(dest_ / "readme.txt"), "hi");
    expect_full_progress(sink_.percents());
    EXPECT_GT(sink_.percents().size(), 1u);
}

TEST_F(InstallGame, NamesLeadingOutsideAreSkippedAndTheRestWritten) {
    // A name is judged by where it ends up and not by whether it holds "..". In
    // "deep/../../escaped2.txt" the depth goes 1, 0, -1, so the entry is skipped; in "a/../b.txt"
    // it goes 1, 0 and the file lands at the top. Skipped entries raise no error.
    studio_.put("trav.zip", make_zip({
                                {"../escaped.txt", "x"},
                                {"/absolute.txt", "x"},
                                {"\\backslash.txt", "x"},
                                {"C:drive.txt", "x"},
                                {"deep/../../escaped2.txt", "x"},
                                {"a/../b.txt", "b"},
                                {"./c/./d.txt", "d"},
                            }));
    const auto result = install("/fixed/trav.zip");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(dest_ / "b.txt"), "b");
    EXPECT_EQ(read_file(dest_ / "c" / "d.txt"), "d");
    // The name is resolved before folders are made, so the "a" that ".." cancels out is not
    // created on the way.
    EXPECT_FALSE(fs::exists(dest_ / "a"));
    // Nothing landed beside or above the install folder.
    std::vector<std::string> outside;
    for (const auto& item : fs::recursive_directory_iterator(temp_.path())) {
        // Relative to the install folder, a file beside it reads "../escaped.txt" and one inside
        // reads "b.txt". The folder's own parent comes out as ".." and is let through below.
        const std::string rel = fs::relative(item.path(), dest_).generic_string();
        if (rel.rfind("..", 0) == 0 && item.path() != dest_.parent_path()) outside.push_back(rel);
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(outside.empty()) << outside.front();
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_), fs::directory_iterator{}), 3);  // b.txt, c, .version
}

// Linux only: on Windows a backslash is a separator, so "dir\\" is a folder there.
#ifndef _WIN32
// A backslash separates levels, so "dir\" names a folder level, yet it is a file entry:
// no file can be made under that name, and the call fails with the system's text.
TEST_F(InstallGame, FileNameEndingInBackslashFailsWithSystemText) {
    // The bad entry sits between two good ones to show that nothing is rolled back and nothing
    // goes on: first.txt stays, while last.txt and the stamp are not written.
    studio_.put("slash.zip", make_zip({{"first.txt", "1"}, {"dir\\", "data"}, {"last.txt", "3"}}));
    const auto result = install("/fixed/slash.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dest_ / "first.txt"), "1");
    EXPECT_FALSE(fs::exists(dest_ / "dir"));
    EXPECT_FALSE(fs::exists(dest_ / "dir\\"));
    EXPECT_FALSE(fs::exists(dest_ / "last.txt"));
    EXPECT_FALSE(fs::exists(dest_ / ".version"));
}

#endif  // _WIN32

TEST_F(InstallGame, ReinstallKeepsOldFilesAndReplacesStamp) {
    // common.txt shrinks from 19 bytes to 2 in the second archive, so a file overwritten without
    // being cut to length would keep a visible tail.
    studio_.put("v1.zip", make_zip({{"old.txt", "old"}, {"common.txt", "version one, longer"}}));
    studio_.put("v2.zip", make_zip({{"common.txt", "v2"}}));
    ASSERT_TRUE(install("/fixed/v1.zip", "1.0"));
    const auto result = install("/fixed/v2.zip", "2.0");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(dest_ / "old.txt"), "old");
    EXPECT_EQ(read_file(dest_ / "common.txt"), "v2");
    EXPECT_EQ(read_file(dest_ / ".version"), "2.0");
}

// Trimming covers Unicode blanks such as U+00A0, U+3000 and U+2028 as well as ASCII ones, and
// works at the ends alone: the blank inside "v 2" stays. A version that is empty after trimming is
// no error and gives an empty stamp.
TEST_F(InstallGame, StampHoldsTheTrimmedVersion) {
    studio_.put("g.zip", make_zip({{"g", "g"}}));
    const struct {
        std::string version;
        std::string stamp;
    } cases[] = {
        {"  1.2.3 \r\n", "1.2.3"},    {"\t\u00a0\u3000v 2\u2028", "v 2"}, {" \n ", ""}, {"", ""},
        {"up-to-date", "up-to-date"},
    };
    for (const auto& c : cases) {
        // All cases install into the same folder, so each stamp also has to replace the one before
        // it completely, even when the new one is shorter.
        const auto result = install("/fixed/g.zip", c.version);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(read_file(dest_ / ".version"), c.stamp) << "version: " << c.version;
    }
}

TEST_F(InstallGame, EncryptedThirdEntryStopsBeforeTheStamp) {
    // An earlier install supplies a stamp, so the test can tell "left as it was" from "never
    // written".
    studio_.put("v1.zip", make_zip({{"one.txt", "old one"}}));
    ASSERT_TRUE(install("/fixed/v1.zip", "1.0"));
    studio_.put("v2.zip", make_zip({{"one.txt", "new one"},
                                    {"two/two.txt", "two"},
                                    {"three.txt", "secret", std::nullopt, true},
                                    {"four.txt", "four"}}));
    const auto result = install("/fixed/v2.zip", "2.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(read_file(dest_ / "one.txt"), "new one");
    EXPECT_EQ(read_file(dest_ / "two" / "two.txt"), "two");
    // An encrypted entry is refused before its file is made. A damaged one differs: its file is
    // already there when the checksum fails.
    EXPECT_FALSE(fs::exists(dest_ / "three.txt"));
    EXPECT_FALSE(fs::exists(dest_ / "four.txt"));
    EXPECT_EQ(read_file(dest_ / ".version"), "1.0");
}

TEST_F(InstallGame, DamagedEntryStopsTheUnpackingWhereItIs) {
    std::string large(5u << 19, '\0');  // 2.5 MiB: several write pieces
    // Scrambles the index so that neighbouring stretches differ. A write piece that was dropped,
    // doubled or put in the wrong place would then change the comparison below.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    studio_.put("bad.zip", make_zip({{"large.bin", large},
                                     {"damaged.bin", std::string(3u << 20, 'd'), std::nullopt, false, true},
                                     {"after.txt", "after"}}));
    const auto result = install("/fixed/bad.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Invalid checksum");
    EXPECT_TRUE(read_file(dest_ / "large.bin") == large);
    // The checksum can be judged only after the last byte, by which time the file exists. The test
    // asks for its presence and says nothing about its content.
    EXPECT_TRUE(fs::exists(dest_ / "damaged.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "after.txt"));
    EXPECT_FALSE(fs::exists(dest_ / ".version"));
}

// Linux only: Unix modes and the umask.
#ifndef _WIN32
TEST_F(InstallGame, RestoresOnlyPermissionBitsUnderTheUmask) {
    using P = fs::perms;
    const P rw_r_r = P::owner_read | P::owner_write | P::group_read | P::others_read;
    const P rwx_rx_rx = rw_r_r | P::owner_exec | P::group_exec | P::others_exec;
    // Expected results under umask 022: 0777 becomes 0755, and 0775 becomes 0755 too once its
    // setuid, setgid and sticky bits are dropped. An entry without a mode gets 0666 less the
    // umask, 0644. The type bits are ignored, so the entry marked as a symbolic link (0120777)
    // becomes a plain file holding the link's text.
    studio_.put("modes.zip", make_zip({
                                 {"exe", "e", 0100777},
                                 {"setuid", "s", 0104755},
                                 {"sticky", "s", 0107775},
                                 {"readonly", "r", 0100444},
                                 {"link", "target", 0120777},
                                 {"dos", "d"},
                             }));
    const auto result = install("/fixed/modes.zip");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(perms_of(dest_ / "exe"), rwx_rx_rx);
    EXPECT_EQ(perms_of(dest_ / "setuid"), rwx_rx_rx);
    EXPECT_EQ(perms_of(dest_ / "sticky"), rwx_rx_rx);
    EXPECT_EQ(perms_of(dest_ / "readonly"), rw_r_r);  // stays writable so updates can replace it
    EXPECT_EQ(perms_of(dest_ / "dos"), rw_r_r);
    // symlink_status looks at the name itself; plain status would follow a link and could report
    // its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "link")));
    EXPECT_EQ(read_file(dest_ / "link"), "target");

    // A later archive that marks an existing file executable changes its mode too.
    studio_.put("modes2.zip", make_zip({{"dos", "d2", 0100755}}));
    ASSERT_TRUE(install("/fixed/modes2.zip"));
    EXPECT_EQ(perms_of(dest_ / "dos"), rwx_rx_rx);
}

#endif  // _WIN32

// Runs two installs side by side against one server, each with its own context, sink and folder,
// so that data or progress leaking from one into the other would show.
TEST_F(InstallGame, TwoGamesInstallAtOnce) {
    const std::string big_a(300000, 'a');
    const std::string big_b(500000, 'b');
    studio_.put("a.zip", make_zip({{"a.bin", big_a}}));
    studio_.put("b.zip", make_zip({{"b.bin", big_b}}));
    RecordingSink sink_a;
    RecordingSink sink_b;
    Context ctx_a{sink_a, temp_.root()};
    Context ctx_b{sink_b, temp_.root()};
    const fs::path dest_a = temp_.path() / "A";
    const fs::path dest_b = temp_.path() / "B";
    // Optional, so that each thread can build its result in place. The test reads them after the
    // joins, which order the threads' writes before those reads.
    std::optional<velmora::Result<std::string>> result_a;
    std::optional<velmora::Result<std::string>> result_b;
    std::thread first(
        [&] { result_a.emplace(install_game(ctx_a, studio_.url("/fixed/a.zip"), dest_a.string(), "a1")); });
    std::thread second(
        [&] { result_b.emplace(install_game(ctx_b, studio_.url("/fixed/b.zip"), dest_b.string(), "b1")); });
    // Both joins come before the first ASSERT. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    first.join();
    second.join();
    ASSERT_TRUE(*result_a) << result_a->error().text;
    ASSERT_TRUE(*result_b) << result_b->error().text;
    EXPECT_TRUE(read_file(dest_a / "a.bin") == big_a);
    EXPECT_TRUE(read_file(dest_b / "b.bin") == big_b);
    EXPECT_EQ(read_file(dest_a / ".version"), "a1");
    EXPECT_EQ(read_file(dest_b / ".version"), "b1");
    expect_full_progress(sink_a.percents());
    expect_full_progress(sink_b.percents());
}

// Unpacking starts once the whole body is in, so a transfer that breaks or a sink that refuses
// events ends the call before "root" is made. That separates these failures from a complete body
// that is no archive, which leaves the folder.
TEST_F(InstallGame, DownloadFailuresTouchNoDisk) {
    studio_.put("big.zip", make_zip({{"big.bin", std::string(400000, 'z')}}));
    const struct {
        std::string path;
        bool refuse_events;
        std::string error;
    } cases[] = {
        {"/broken/big.zip", false, "request or response body error"},
        {"/fixed/big.zip", true, "the page is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Set for each case because both share the fixture's sink; the value must be in place
        // before install() sends its first event.
        sink_.refuse = c.refuse_events;
        const auto result = install(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_FALSE(fs::exists(temp_.path() / "root"));
    }
}

TEST_F(InstallGame, FolderThatCannotBeMadeFailsWithSystemText) {
    // A plain file takes the place of the parent folder, so "Game One" cannot be made below it
    // whatever rights the test runs with.
    write_file(temp_.path() / "root", "a file where a folder should be");
    studio_.put("g.zip", make_zip({{"g", "g"}}));
    const auto result = install("/fixed/g.zip");
    ASSERT_FALSE(result);
#ifdef _WIN32
    EXPECT_EQ(result.error().text, velmora::platform::os_error_text(ERROR_ALREADY_EXISTS));
#else
    EXPECT_EQ(result.error().text, "Not a directory (os error 20)");
#endif
}

// ---- links, the stamp, and many small entries ---------------------------------------------

// Linux only: Wine makes no symbolic links (CreateSymbolicLinkW makes no reparse point)
// and Windows has no FIFOs; the Windows refusal is tested with the platform's files.
#ifndef _WIN32
// What an earlier version, the game or the player may have left in the install folder.
// Whatever it is, nothing outside the install folder changes.
TEST_F(InstallGame, NeverWritesThroughLinksInTheInstallFolder) {
    // Lies beside "root" within the temporary folder, so a write that escapes the install folder
    // can be found, and goes away with the fixture.
    const fs::path outside = temp_.path() / "outside";
    // Two rules are behind these cases. A link standing for a folder level is followed if it stays
    // inside the install folder and stops the install if it leads out. Whatever stands at a file's
    // final name, be it a link, a hard link or a pipe, is replaced by a new plain file and not
    // written through.
    const struct {
        std::string label;
        std::function<void()> leave;  // prepares dest_ and `outside`
        std::vector<ZipItem> entries;
        std::optional<std::string> error;           // the call's text; nullopt: it succeeds
        std::map<std::string, std::string> inside;  // dest_-relative name -> content of a plain file
    } cases[] = {
        {"folder link out",
         [&] { fs::create_directory_symlink(outside, dest_ / "saves"); },
         {{"first.txt", "1"}, {"saves/evil.txt", "evil"}, {"after.txt", "a"}},
         "\"saves\" is a link that leads outside the install folder",
         {{"first.txt", "1"}}},
        {"folder entry through a link out",
         [&] { fs::create_directory_symlink(outside, dest_ / "saves"); },
         {{"saves/", ""}, {"saves/deeper/", ""}},
         "\"saves\" is a link that leads outside the install folder",
         {}},
        {"deeper folder link out by a relative climb",
         [&] {
             fs::create_directories(dest_ / "data");
             // The system resolves a relative link from the folder that holds it, here dest_/data.
             // Three steps up pass dest_ and "root" and reach the temporary folder, so the link
             // ends at `outside` although its text names no absolute path.
             fs::create_directory_symlink("../../../outside", dest_ / "data" / "cache");
         },
         {{"data/cache/x/evil.txt", "evil"}},
         "\"data/cache\" is a link that leads outside the install folder",
         {}},
        {"file link out",
         [&] { fs::create_symlink(outside / "target.txt", dest_ / "config.ini"); },
         {{"config.ini", "new config"}},
         std::nullopt,
         {{"config.ini", "new config"}}},
        {"dangling link",
         [&] { fs::create_symlink(outside / "created-through-link", dest_ / "dangling"); },
         {{"dangling", "d"}},
         std::nullopt,
         {{"dangling", "d"}}},
        {"link at the stamp",
         [&] { fs::create_symlink(outside / "target.txt", dest_ / ".version"); },
         {{"game.sh", "run"}},
         std::nullopt,
         {{"game.sh", "run"}, {".version", "1.0"}}},
        {"dangling link at the stamp",
         [&] { fs::create_symlink(outside / "stamp-through-link", dest_ / ".version"); },
         {},
         std::nullopt,
         {{".version", "1.0"}}},
        {"file hard-linked from outside",
         [&] { fs::create_hard_link(outside / "target.txt", dest_ / "shared.txt"); },
         {{"shared.txt", "replaced"}},
         std::nullopt,
         {{"shared.txt", "replaced"}}},
        {"pipe at an entry's name",
         [&] { ASSERT_EQ(::mkfifo((dest_ / "pipe").c_str(), 0644), 0); },
         {{"pipe", "plain now"}},
         std::nullopt,
         {{"pipe", "plain now"}}},
        {"link that stays inside is followed",
         [&] {
             fs::create_directories(dest_ / "assets");
             // The target is relative to dest_, so data/x.txt is written through the link and has
             // to turn up as assets/x.txt.
             fs::create_directory_symlink("assets", dest_ / "data");
         },
         {{"data/x.txt", "x"}},
         std::nullopt,
         {{"assets/x.txt", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // remove_all deletes a link and not what it points to, so clearing dest_ leaves `outside`
        // alone. Both folders are rebuilt for each case, and must be there before leave() puts its
        // links in.
        fs::remove_all(dest_);
        fs::remove_all(outside);
        fs::create_directories(dest_);
        fs::create_directories(outside);
        write_file(outside / "target.txt", "outside, untouched");
        c.leave();
        studio_.put("links.zip", make_zip(c.entries));

        const auto result = install("/fixed/links.zip", "1.0");
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, *c.error);
            // Looks at the name without following it, so a dangling link at the stamp would count
            // as present too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / ".version")));
        } else {
            ASSERT_TRUE(result) << result.error().text;
        }
        for (const auto& [name, content] : c.inside) {
            // Shows that a link or pipe at this name was replaced: following a link would find a
            // regular file at its far end and prove nothing.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / name))) << name;
            EXPECT_EQ(read_file(dest_ / name), content) << name;
        }
        std::vector<std::string> outside_now;
        for (const auto& item : fs::recursive_directory_iterator(outside)) {
            outside_now.push_back(fs::relative(item.path(), outside).generic_string());
        }
        // Comparing the whole listing catches any file or folder made through a link, under
        // whatever name. The content check below catches a write into the existing target, through
        // a symbolic or a hard link.
        EXPECT_EQ(outside_now, std::vector<std::string>{"target.txt"});
        EXPECT_EQ(read_file(outside / "target.txt"), "outside, untouched");
    }
}

#endif  // _WIN32

// The stamp is written by the launcher alone, last: an entry at its name never writes it,
// so a failed update still looks like the earlier version and is offered again.
TEST_F(InstallGame, ArchiveEntryAtTheStampIsSkipped) {
    studio_.put("v1.zip", make_zip({{"game.sh", "v1"}}));
    ASSERT_TRUE(install("/fixed/v1.zip", "1.0"));
    // The order of the cases matters: the first fails and must find the stamp "1.0" of the install
    // above, while the second succeeds and moves it to "2.0".
    const struct {
        std::string label;
        std::vector<ZipItem> entries;
        std::optional<std::string> error;
        std::string stamp;
    } cases[] = {
        {"damaged entry after it",
         {{"game.sh", "v2"}, {".version", "2.0"}, {"broken.bin", "data", std::nullopt, false, true}},
         "Invalid checksum",
         "1.0"},
        {"other spellings of the same name",
         {{"./.version", "2.0"}, {"sub/../.version", "2.0"}, {".version/", ""}, {"game.sh", "v2"}},
         std::nullopt,
         "2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        studio_.put("v2.zip", make_zip(c.entries));
        const auto result = install("/fixed/v2.zip", "2.0");
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text;
        }
        // Holds for both cases, since game.sh comes before the damaged entry in one and after the
        // skipped names in the other. Skipping a stamp entry therefore does not end the unpacking.
        EXPECT_EQ(read_file(dest_ / "game.sh"), "v2");
        EXPECT_EQ(read_file(dest_ / ".version"), c.stamp);
    }
}

// Thousands of small entries share each hand-over between decoding and writing, and large
// ones span several: every byte must land in its own file, in archive order (a name that
// comes again later ends with its last content), and a damaged entry in the middle of a
// hand-over must stop the writes exactly there.
TEST_F(InstallGame, ManySmallEntriesComeOutWholeInArchiveOrder) {
    std::vector<ZipItem> entries;
    std::map<std::string, std::string> expected;
    // `entries` keeps every occurrence in order while `expected` keeps the last content of a name,
    // which is what the disk should show in the end. The data is copied first because the next
    // line moves it away.
    auto add = [&](std::string name, std::string data) {
        expected[name] = data;
        entries.push_back({std::move(name), std::move(data)});
    };
    std::uint32_t seed = 12345;
    // A fixed seed makes every run produce the same bytes. The lambda advances the shared `seed`,
    // so two calls of equal length still differ, and it takes the top byte because the low bits of
    // such a generator repeat quickly.
    auto bytes = [&](std::size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
        return out;
    };
    for (int i = 0; i < 2500; ++i) {
        const std::string folder = "f" + std::to_string(i % 37) + "/";
        // True for i = 250, 750, 1250, 1750 and 2250, giving five files of 1,572,864 + 17 bytes
        // among the small ones.
        if (i % 500 == 250) {
            add(folder + "big" + std::to_string(i), bytes((std::size_t{3} << 19) + 17));  // over a mebibyte
        } else {
            // Sizes run from 0 to 5,999: i = 0 gives an empty file, i = 1 gives 1,919 bytes and i
            // = 2 gives 3,838. The empty one checks that an entry without data still gets its
            // file.
            add(folder + "small" + std::to_string(i), bytes(static_cast<std::size_t>((i * 7919) % 6000)));
        }
        // Comes up nine times, for i = 0, 300 and so on to 2400. The archive thus holds 2,509
        // entries under 2,501 different names.
        if (i % 300 == 0) add("again.txt", "written at " + std::to_string(i));
    }

    studio_.put("many.zip", make_zip(entries));
    const auto result = install("/fixed/many.zip");
    ASSERT_TRUE(result) << result.error().text;
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(dest_)) files += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, expected.size() + 1);  // and the stamp
    for (const auto& [name, content] : expected) {
        ASSERT_TRUE(read_file(dest_ / name) == content) << name;
    }
    EXPECT_EQ(read_file(dest_ / "again.txt"), "written at 2400");

    // The same entries into a fresh folder, with a damaged one after the first 1,000 and
    // the rest, moved under "late/", behind it.
    fs::remove_all(dest_);
    // The first 1,000 entries cover i = 0 to 995 and four writes of again.txt, the last one at
    // 900. That is why the check further down expects "written at 900".
    std::vector<ZipItem> damaged(entries.begin(), entries.begin() + 1000);
    damaged.push_back({"damaged.bin", bytes(3000), std::nullopt, false, true});
    // With the other 1,509 entries moved below one folder, a single look for "late" shows whether
    // anything was written past the damage.
    for (std::size_t i = 1000; i < entries.size(); ++i) damaged.push_back({"late/" + entries[i].name, entries[i].data});
    studio_.put("damaged.zip", make_zip(damaged));
    const auto failed = install("/fixed/damaged.zip");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Invalid checksum");
    for (std::size_t i = 0; i < 1000; ++i) {
        // The list holds four versions of this file and the disk just the last, so comparing the
        // earlier ones would fail. It is checked by itself after the loop.
        if (damaged[i].name == "again.txt") continue;
        ASSERT_TRUE(read_file(dest_ / damaged[i].name) == damaged[i].data) << damaged[i].name;
    }
    EXPECT_EQ(read_file(dest_ / "again.txt"), "written at 900");
    EXPECT_TRUE(fs::exists(dest_ / "damaged.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "late"));
    EXPECT_FALSE(fs::exists(dest_ / ".version"));
}

// Large entries are decoded side by side, each running ahead of the writes by up to the
// shared allowance of decoded bytes, which three of these together exceed: each must come
// out whole and in order, and a damaged one must stop the writes right after its own data,
// whatever was decoded beyond it already.
TEST_F(InstallGame, LargeEntriesDecodedSideBySideAreWrittenInOrder) {
    // Makes 20 MiB cheaply by setting every 61st byte and leaving zeros between. The seed differs
    // per file, so contents that were swapped between entries would be noticed.
    const auto big = [](char seed) {
        std::string data(std::size_t{20} << 20, '\0');
        std::uint32_t state = static_cast<std::uint32_t>(seed);
        for (std::size_t i = 0; i < data.size(); i += 61) data[i] = static_cast<char>(state = state * 69069u + 1u);
        return data;
    };
    const std::vector<ZipItem> entries = {
        {"a.pak", big('a')}, {"b.pak", big('b')}, {"c.pak", big('c')}, {"d.txt", "after the large ones"}};
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "second entry damaged" : "all sound");
        fs::remove_all(dest_);
        std::vector<ZipItem> archive = entries;
        archive[1].bad_crc = damaged;
        studio_.put("large.zip", make_zip(archive));
        const auto result = install("/fixed/large.zip");
        // The message picks whichever side the result holds, since asking a success for its error,
        // or a failure for its value, would not be valid.
        ASSERT_EQ(static_cast<bool>(result), !damaged) << (result ? *result : result.error().text);
        ASSERT_TRUE(read_file(dest_ / "a.pak") == entries[0].data);
        ASSERT_TRUE(read_file(dest_ / "b.pak") == entries[1].data);  // a bad checksum shows at the end
        if (damaged) {
            EXPECT_EQ(result.error().text, "Invalid checksum");
            // c.pak may have been decoded, in part or whole, by the time b.pak's checksum fails.
            // The decoded bytes must then be dropped without the file being made.
            EXPECT_FALSE(fs::exists(dest_ / "c.pak"));
            EXPECT_FALSE(fs::exists(dest_ / "d.txt"));
        } else {
            EXPECT_TRUE(read_file(dest_ / "c.pak") == entries[2].data);
            EXPECT_EQ(read_file(dest_ / "d.txt"), entries[3].data);
        }
    }
}

}  // namespace

namespace {

// ---- archives past the memory budget ---------------------------------------------------

// Every regular file under `root`, by relative path, with its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // A map sorts by name, so two trees compare equal whatever order the file system lists them
    // in. Folders are left out, which means an empty one does not show, and `root` has to exist or
    // the iterator throws.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), root).generic_string()] = read_file(item.path());
    }
    return files;
}

// The same installs with a budget far below the archives: each body continues in an
// unnamed file in the cache folder.
class InstallGameSpilled : public InstallGame {
protected:
    // In bytes: 65,536. A body has to be larger than this to go to disk, so tests of the spilling
    // need archives above it.
    static constexpr std::size_t budget = 64 * 1024;
    fs::path cache_ = temp_.path() / "cache";
    // Lies below cache_, and neither is made here: tests read their presence as a sign that
    // something had to spill.
    fs::path spill_folder_ = cache_folder_of(cache_);
    // Declared after cache_, whose path it uses. The base class has built ctx_ by then, so these
    // settings work because they are read during an install and not when the context is made. That
    // also lets a test override them again for a single block.
    velmora::test::EnvOverride env_{{"VELMORA_MEMORY_BUDGET", std::to_string(budget)},
                                    {cache_home_variable, cache_.string()}};
};

TEST_F(InstallGameSpilled, ArchiveThreeTimesTheBudgetInstallsAsFromMemory) {
    // Two noise files of 100,000 and 90,000 bytes bring the archive to nearly three times the
    // 65,536-byte budget.
    studio_.put("game.zip", make_zip({{"game.exe", noise(100000, 1)},
                                      {"data/", ""},
                                      {"data/level.pak", noise(90000, 2)},
                                      {"readme.txt", "hi"}}));
    const fs::path held = temp_.path() / "held";
    {
        // Lifts the budget for this block alone. The install after it needs the fixture's small
        // value back, so the closing brace must stay ahead of it.
        velmora::test::EnvOverride unlimited({{"VELMORA_MEMORY_BUDGET", "1000000000"}});
        RecordingSink sink;
        Context ctx{sink, temp_.root()};
        ASSERT_TRUE(install_game(ctx, studio_.url("/fixed/game.zip"), held.string(), "1.0"));
        expect_full_progress(sink.percents());
#ifdef _WIN32
        EXPECT_TRUE(holds_no_spill(spill_folder_));  // never needed
#else
        EXPECT_FALSE(fs::exists(cache_));  // never needed
#endif
    }
    const auto result = install("/fixed/game.zip");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, done_text);
    expect_full_progress(sink_.percents());
    EXPECT_GT(sink_.percents().size(), 3u);
    // Compares every name and content with the install done from memory, the stamps included, as
    // both were given version "1.0".
    EXPECT_TRUE(tree_of(dest_) == tree_of(held));
    EXPECT_EQ(tree_of(dest_).size(), 4u);  // three entries and the stamp
    // Proves that the second install did spill, since the folder is made on demand. It also has to
    // hold for the next check, which on Linux throws if the folder is missing.
    EXPECT_TRUE(fs::is_directory(spill_folder_));
    EXPECT_TRUE(holds_no_spill(spill_folder_));
}

// The download itself cannot tell the two apart: the same pieces give the same events and
// the same bytes.
TEST(ArchiveDownload, SameEventsAndBytesHeldOrSpilled) {
    TempDir temp;
    const std::string body = noise(300000, 7);
    std::vector<std::vector<double>> events;
    std::vector<std::string> bodies;
    // The body of 300,000 bytes fits the first limit with room to spare and passes the second,
    // 50,000, partway through.
    for (const std::uint64_t memory : {std::uint64_t{1} << 30, std::uint64_t{50000}}) {
        velmora::platform::ArchiveBufferLimits limits;
        limits.memory_bytes = memory;
        limits.spill_folder = temp.root();
        RecordingSink sink;
        velmora::commands::ArchiveDownload download(sink, limits);
        velmora::net::ResponseHead head;
        // The announced length is what allows percentages; without it the event lists would be
        // empty and their comparison would say nothing.
        head.content_length = body.size();
        ASSERT_TRUE(download.on_head(head));
        // The offset moves by the old n before n grows, so no byte is skipped. Pieces measure 1,
        // 4, 13, 40 and so on up to 88,573, and substr cuts the twelfth to the remaining 167,146.
        // The piece starting at 44,281 is the one that crosses the 50,000 limit in its middle.
        for (std::size_t offset = 0, n = 1; offset < body.size(); offset += n, n = n * 3 + 1) {
            const std::string_view piece = std::string_view(body).substr(offset, n);
            ASSERT_TRUE(download.on_body(std::as_bytes(std::span(piece.data(), piece.size()))));
        }
        // False for 1 GiB and true for 50,000. Without this check both rounds could run from
        // memory and still agree.
        EXPECT_EQ(download.buffer().spilled(), memory < body.size());
        const auto bytes = download.finish();
        ASSERT_TRUE(bytes) << bytes.error().text;
        // Copied into a string of its own, because `download` is destroyed at the end of the round
        // while the comparison comes after the loop.
        bodies.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        events.push_back(sink.percents());
    }
    EXPECT_EQ(events[0], events[1]);
    expect_full_progress(events[0]);
    EXPECT_TRUE(bodies[0] == body);
    EXPECT_TRUE(bodies[1] == body);
}

TEST_F(InstallGameSpilled, FailuresKeepTheirTextsAndWhatIsLeftOnDisk) {
    const std::string large = noise(5u << 19, 3);
    studio_.put("big.zip", make_zip({{"big.bin", noise(400000, 4)}}));
    studio_.put("bad.zip", make_zip({{"large.bin", large},
                                     {"damaged.bin", std::string(3u << 20, 'd'), std::nullopt, false, true},
                                     {"after.txt", "after"}}));
    // The broken download has to stay first. Its half body, about 200,000 bytes, passes the budget
    // and so makes the spill folder, which the check at the end of each round needs on Linux. The
    // 404 page, about 40,000 bytes, fits in memory and would not make it.
    const struct {
        std::string path;
        std::string error;
        std::vector<std::string> left;  // in the install folder; nullopt-like "-" for no folder at all
    } cases[] = {
        {"/broken/big.zip", "request or response body error", {"-"}},
        {"/missing", std::string(no_eocd), {}},
        {"/fixed/bad.zip", "Invalid checksum", {"damaged.bin", "large.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(temp_.path() / "root");
        const auto result = install(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        if (c.left == std::vector<std::string>{"-"}) {
            EXPECT_FALSE(fs::exists(temp_.path() / "root"));
        } else {
            std::vector<std::string> names;
            for (const auto& [name, content] : tree_of(dest_)) names.push_back(name);
            // Names come out of the map sorted, so damaged.bin stands before large.bin although
            // the archive has them the other way round.
            EXPECT_EQ(names, c.left);
        }
        EXPECT_TRUE(holds_no_spill(spill_folder_));
    }
    // Relies on bad.zip being the last case: each round starts by deleting "root", so this sees
    // what that one left.
    EXPECT_TRUE(read_file(dest_ / "large.bin") == large);
}

// Where the cache folder cannot be made, or its file system fills while the body spills,
// the call fails with the system's text and the install folder is never touched.
TEST_F(InstallGameSpilled, SpillFailuresAreSystemTextsBeforeAnyUnpacking) {
    studio_.put("big.zip", make_zip({{"big.bin", noise(3u << 20, 5)}}));
    write_file(temp_.path() / "plain-file", "x");
    {
        // The cache path runs through a plain file, so the folder cannot be made. The body is far
        // over the budget, so the install has to ask for that folder.
        velmora::test::EnvOverride blocked({{cache_home_variable, (temp_.path() / "plain-file" / "cache").string()}});
        const auto result = install("/fixed/big.zip");
        ASSERT_FALSE(result);
#ifdef _WIN32
        EXPECT_EQ(result.error().text, velmora::platform::os_error_text(ERROR_ALREADY_EXISTS));
#else
        EXPECT_EQ(result.error().text, "Not a directory (os error 20)");
#endif
        EXPECT_FALSE(fs::exists(temp_.path() / "root"));
    }
    // The file system holds 1 MiB and the archive 3 MiB, so the folder can be made and the first
    // part written before space runs out.
    velmora::test::SmallTmpfs small(std::uint64_t{1} << 20);
    // Ends the test here where no small file system can be mounted. The blocked folder has been
    // checked by then, so that half counts either way.
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    velmora::test::EnvOverride full({{cache_home_variable, small.path().string()}});
    const auto result = install("/fixed/big.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(temp_.path() / "root"));
    // What was written before the file system filled has been given back, so a failed spill does
    // not keep the cache full.
    EXPECT_EQ(small.used_bytes(), 0u);
}

// Linux only: the child is started, watched through /proc and killed with POSIX calls.
#ifndef _WIN32
// A launcher killed while an archive spills leaves nothing behind: the file never had a
// name, and the system frees it with the process.
TEST(InstallGameKilled, MidDownloadLeavesNoFile) {
    velmora::test::SmallTmpfs cache(std::uint64_t{64} << 20);
    if (!cache.mounted()) GTEST_SKIP() << cache.reason();
    TempDir temp;
    // Built before the server, whose handler refers to it, so it also outlives that handler.
    const std::string body = make_zip({{"big.bin", noise(4u << 20, 6)}});
    // Half the body, then silence until the client goes.
    velmora::test::RawServer server([&](int fd, const std::string&) {
        // Announces the whole length although half of it follows, so the client goes on waiting
        // and the launcher is still mid-download when it is killed.
        velmora::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        velmora::test::send_all(fd, std::string_view(body).substr(0, body.size() / 2));
        velmora::test::wait_for_close(fd);
    });

    const fs::path dest = temp.path() / "root" / "Game";
    // The JSON is put together without escaping, so the paths must hold no quotes or backslashes.
    const std::string args =
        R"({"url":")" + server.url("/hold.zip") + R"(","destPath":")" + dest.string() + R"(","version":"1.0"})";
    // This is the child's entire environment; nothing is inherited from the test. The budget of
    // 4,096 bytes makes it spill almost at once.
    std::vector<std::string> env_text = {"XDG_CACHE_HOME=" + cache.path().string(), "VELMORA_MEMORY_BUDGET=4096",
                                         "HOME=" + temp.path().string()};
    std::vector<char*> envp;
    // Stores pointers into the strings of env_text, so that vector must not change or go away
    // before the spawn. The list has to end in a null pointer, as does argv.
    for (std::string& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string arg0 = VELMORA_INVOKE_PATH, command = "install_game";
    // posix_spawn takes non-const pointers for historical reasons but does not write through them,
    // which makes the const_cast acceptable.
    std::vector<char*> argv = {arg0.data(), command.data(), const_cast<char*>(args.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (temp.path() / "invoke.out").string();
    // Catches the child's standard output in a file, so the assertion after the kill can show what
    // it said if it never spilled.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Reports failure through its return value and not through errno, hence the comparison with 0
    // below.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    // Wait (bounded) until the spill file holds a good part of the half body, then kill.
    const fs::path spill = cache.path() / "velmora-launcher";
    // Holds one link per open descriptor of the child. An unnamed file cannot be found by listing
    // the cache folder, but its descriptor still shows a path below that folder.
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    bool spilling = false;
    // At least 6,000 x 10 ms, so about a minute before the test gives up on a child that does not
    // spill.
    for (int round = 0; round < 6000 && !spilling; ++round) {
        // The child may close a descriptor between the listing and the read, or be gone
        // altogether. With an error code these calls report that and the round counts as not yet,
        // where the other overloads would throw.
        std::error_code error;
        for (const auto& fd : fs::directory_iterator(fds, error)) {
            const std::string target = fs::read_symlink(fd.path(), error).string();
            if (!error && target.rfind(spill.string() + "/", 0) == 0) spilling = true;
        }
        // An open file is not enough, as it may still be empty. A full MiB must be in use, which
        // the 2 MiB or so that the server sends can reach; otherwise the flag falls back to false
        // and the loop goes on.
        spilling = spilling && cache.used_bytes() >= (std::uint64_t{1} << 20);
        if (!spilling) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // The child is killed and collected before any assertion, so a failing one leaves no process
    // behind. Waiting also matters for the checks below: the spill file's space is freed once the
    // dying process has closed its last descriptor.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(spilling) << "the download never spilled: " << read_file(output);
    // Confirms that the signal ended the child. Had it exited by itself, an empty folder would say
    // nothing about being killed.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::is_empty(spill));
    // The folder listing cannot show a file without a name, so the space in use is what proves
    // that it is gone.
    EXPECT_EQ(cache.used_bytes(), 0u);
    EXPECT_FALSE(fs::exists(temp.path() / "root"));
}

#endif  // _WIN32

// ---- room on disk before unpacking -----------------------------------------------------

// The install folder on an 8 MiB file system of its own.
class InstallGameRoom : public InstallGame {
protected:
    // The base class must run first, as its TearDown restores the umask it saved, and that runs
    // even after a skip. Skipping here keeps the test body from starting without the small file
    // system.
    void SetUp() override {
        InstallGame::SetUp();
        if (!disk_.mounted()) GTEST_SKIP() << disk_.reason();
    }
    // Takes the folder explicitly, because these tests install onto disk_ while the fixture's
    // temporary folder stays on its own file system.
    velmora::Result<std::string> install_to(const fs::path& dest, const std::string& path, const std::string& version) {
        return install_game(ctx_, studio_.url(path), dest.string(), version);
    }

    velmora::test::SmallTmpfs disk_{std::uint64_t{8} << 20};
};

TEST_F(InstallGameRoom, UpdateThatDoesNotFitWritesNothing) {
    const std::string common_v1 = noise(1u << 20, 1);
    studio_.put("v1.zip", make_zip({{"common.bin", common_v1}, {"old.txt", "old"}}));
    // Written first, then a replacement that grows by 1 MiB, then 7 MiB of new data.
    studio_.put("v2.zip", make_zip({{"first.txt", "new first"},
                                    {"common.bin", noise(2u << 20, 2)},
                                    {"big/", ""},
                                    {"big/big.bin", noise(7u << 20, 3)}}));
    const fs::path game = disk_.path() / "Game";
    ASSERT_TRUE(install_to(game, "/fixed/v1.zip", "1.0"));
    // 8 MiB less the 1 MiB file and one block each for old.txt and the stamp.
    ASSERT_EQ(disk_.free_bytes(), (std::uint64_t{7} << 20) - 8192);

    const auto result = install_to(game, "/fixed/v2.zip", "2.0");
    ASSERT_FALSE(result);
    // The need is 7 MiB of new data plus the 1 MiB by which common.bin grows; counting the
    // replacement in full would give 9.0. The 7,331,840 free bytes are 6.99 MiB and round to 7.0.
    EXPECT_EQ(result.error().text, "not enough disk space: 8.0 MiB needed, 7.0 MiB free");
    // first.txt and the larger common.bin would have fitted by themselves. That neither was
    // written shows the room is worked out for the whole archive before the first entry.
    EXPECT_EQ(tree_of(game),
              (std::map<std::string, std::string>{{".version", "1.0"}, {"common.bin", common_v1}, {"old.txt", "old"}}));
    // Needs its own check because tree_of lists files and would not show an empty folder.
    EXPECT_FALSE(fs::exists(game / "big"));
}

// The studio serves ranges: the archive's directory tells before the download.
TEST_F(InstallGameRoom, FirstInstallThatDoesNotFitIsRefusedUntilThereIsRoom) {
    studio_.put("game.zip", make_zip({{"a.bin", noise(3u << 20, 4)}, {"b.bin", noise(3u << 20, 5)}}));
    // Leaves 4 MiB of the 8 free, too little for two files of 3 MiB. Removing it later is the one
    // thing that changes between the two installs.
    write_file(disk_.path() / "ballast", noise(4u << 20, 6));
    const fs::path game = disk_.path() / "Game";

    const auto refused = install_to(game, "/fixed/game.zip", "1.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "not enough disk space: 6.0 MiB needed, 4.0 MiB free");
    // The refusal comes before the install folder is made, unlike a body that is no archive, which
    // leaves an empty one.
    EXPECT_FALSE(fs::exists(game));

    fs::remove(disk_.path() / "ballast");
    // The same archive and folder as before, so the refusal must have left nothing that stands in
    // the way: 6 MiB now go into 8.
    const auto result = install_to(game, "/fixed/game.zip", "1.0");
    ASSERT_TRUE(result) << result.error().text;
    // The two files and the stamp.
    EXPECT_EQ(tree_of(game).size(), 3u);
}

}  // namespace
