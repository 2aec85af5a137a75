// install_game over a folder that holds the game, against real servers on 127.0.0.1 and
// real folders: the update fetches only what changed, and leaves the folder exactly as the
// full download of the new archive over the same old folder leaves it, in every case
// (changed, added, removed, renamed entries, damage and files of the player's, random
// archives) and in every case where it must be the full download. verify_game and
// repair_game are cancelled as an install is.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.hpp"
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

// The install-progress events, kept in order.
class Events final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (name == "install-progress") installs_.push_back(nlohmann::json::parse(payload));
        return {};
    }
    std::vector<nlohmann::json> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(installs_, {});
    }

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> installs_;
};

// /etag/NAME answers one Range with 206 and a strong ETag (the content's CRC), and an
// If-Range that names another version with the whole body, as HTTP says; /weak/NAME the
// same with a weak ETag only; /plain/NAME ignores Range; /swap/NAME serves NAME.first for
// its first request and NAME after; /stallN/NAME answers N requests, then sends nothing
// until the server is dropped.
class Studio {
public:
    Studio() {
        server_->Get(R"(/(etag|weak|plain|swap|stall\d)/(.+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         const std::string mode = req.matches[1];
                         std::string name = req.matches[2];
                         std::unique_lock lock(mutex_);
                         const std::size_t request = requests_++;
                         if (mode == "swap" && request == 0) name += ".first";
                         const std::string data = bodies_[name];
                         if (mode.starts_with("stall") && request >= static_cast<std::size_t>(mode[5] - '0')) {
                             ++stalled_;
                             changed_.notify_all();
                             lock.unlock();
                             res.set_content_provider(data.size(), "application/zip",
                                                      [this](std::size_t, std::size_t, httplib::DataSink&) {
                                                          std::unique_lock wait(mutex_);
                                                          changed_.wait(wait, [&] { return released_; });
                                                          return false;
                                                      });
                             return;
                         }
                         const std::string etag = "\"" + std::to_string(zw::crc32_of(data)) + "\"";
                         if (mode != "plain") res.set_header("ETag", mode == "weak" ? "W/" + etag : etag);
                         const bool same = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
                         const bool ranged = mode != "plain" && req.ranges.size() == 1 && same;
                         const auto range = ranged ? velmora::test::requested_span(req, data.size()) : std::nullopt;
                         const_cast<httplib::Request&>(req).ranges.clear();
                         if (!ranged) {
                             ++whole_;
                             sent_ += data.size();
                             res.set_content(data, "application/zip");
                             return;
                         }
                         if (!range) {
                             res.status = 416;
                             res.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
                             return;
                         }
                         const auto [first, last] = *range;
                         sent_ += static_cast<std::size_t>(last - first + 1);
                         res.status = 206;
                         res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                             "/" + std::to_string(data.size()));
                         res.set_content(data.substr(first, last - first + 1), "application/zip");
                     });
        server_.start();
    }
    ~Studio() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    void put(const std::string& name, std::string data) {
        std::lock_guard lock(mutex_);
        bodies_[name] = std::move(data);
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    // Body bytes sent, and whole bodies among them, since the last reset.
    std::size_t sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t whole() {
        std::lock_guard lock(mutex_);
        return whole_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        sent_ = whole_ = requests_ = 0;
    }
    bool stalled() {
        std::lock_guard lock(mutex_);
        return stalled_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> bodies_;
    std::size_t sent_ = 0;
    std::size_t whole_ = 0;
    std::size_t requests_ = 0;
    std::size_t stalled_ = 0;
    bool released_ = false;
    velmora::test::Served<> server_;  // last: stopped before the state its handlers use
};

std::string noise(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Text-like bytes that deflate well.
std::string prose(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    static const char* const words[] = {"sword ", "dragon ", "map ", "castle ", "quest ", "level ", "gold "};
    std::string text;
    while (text.size() < length) text += words[random() % 7];
    text.resize(length);
    return text;
}

using Entries = std::vector<zw::ZipEntrySpec>;

std::string zip_of(Entries entries) {
    for (auto& entry : entries) entry.flags |= 0x0800;
    return zw::build_zip(entries).bytes;
}

// A game of a few large entries (stored and deflated) and small ones, about 2.6 MiB.
Entries base_game() {
    Entries entries{zw::stored_entry("bin/", ""), zw::stored_entry("bin/game.exe", "MZ the game")};
    for (unsigned i = 0; i < 4; ++i) {
        entries.push_back(zw::stored_entry("data/pack" + std::to_string(i) + ".bin", noise(512 << 10, i)));
    }
    entries.push_back(zw::deflated_entry("data/level.dat", prose(1 << 20, 7)));
    entries.push_back(zw::deflated_entry("data/noise.dat", noise(256 << 10, 9)));
    entries.push_back(zw::deflated_entry("readme.txt", prose(3000, 1)));
    entries.push_back(zw::deflated_entry("docs/notes.txt", prose(5000, 2)));
    return entries;
}

// The entry `name` replaced in its place (or removed), or `replacement` added at the end.
Entries with(Entries entries, const std::string& name, const std::optional<zw::ZipEntrySpec>& replacement) {
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.name == name; });
    if (at != entries.end() && replacement) {
        *at = *replacement;
    } else if (at != entries.end()) {
        entries.erase(at);
    } else if (replacement) {
        entries.push_back(*replacement);
    }
    return entries;
}

std::string one_byte_changed(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
}

class IncrementalUpdate : public ::testing::Test {
protected:
    // The old game installed into both folders (and the player's doings applied to both);
    // then the new archive over each: `path` for the one, the full download for the other.
    // Expects the same answer and the same folders, and returns the bytes the update took.
    std::size_t update_both(const Entries& old_entries, const std::string& new_archive,
                            const std::function<void(const fs::path&)>& player = {},
                            const std::string& path = "/etag/new.zip") {
        studio_.put("old.zip", zip_of(old_entries));
        studio_.put("new.zip", new_archive);
        EXPECT_TRUE(velmora::commands::install_game(ctx_, studio_.url("/plain/old.zip"), updated_.string(), "1"));
        if (player) player(updated_);
        fs::copy(updated_, full_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        studio_.reset();
        const auto answer = velmora::commands::install_game(ctx_, studio_.url(path), updated_.string(), "2");
        const std::size_t sent = studio_.sent();
        whole_bodies_ = studio_.whole();
        const auto full = velmora::commands::install_game(ctx_, studio_.url("/plain/new.zip"), full_.string(), "2");
        EXPECT_EQ(answer.has_value(), full.has_value());
        EXPECT_EQ(answer ? *answer : answer.error().text, full ? *full : full.error().text);
        EXPECT_EQ(tree_of(updated_), tree_of(full_));
        return sent;
    }

    Studio studio_;
    TempDir temp_;
    Events events_;
    Context ctx_{events_, temp_.root()};
    fs::path updated_ = temp_.path() / "Updated";
    fs::path full_ = temp_.path() / "Full";
    std::size_t whole_bodies_ = 0;  // asked for by the last update
};

TEST_F(IncrementalUpdate, LeavesWhatTheFullDownloadLeaves) {
    const Entries old_game = base_game();
    const std::string pack2 = noise(512 << 10, 2);
    struct Case {
        const char* name;
        Entries new_entries;
        std::function<void(const fs::path&)> player;
        bool saves;  // fetches less than the archive
    };
    const std::vector<Case> cases = {
        {"changed", with(old_game, "readme.txt", zw::deflated_entry("readme.txt", prose(4000, 3))), {}, true},
        {"added", with(old_game, "", zw::stored_entry("bin/extra.dll", "new code")), {}, true},
        {"removed", with(old_game, "docs/notes.txt", std::nullopt), {}, true},
        {"renamed",
         with(with(old_game, "docs/notes.txt", std::nullopt), "", zw::deflated_entry("docs/read.txt", prose(5000, 2))),
         {},
         true},
        {"one byte in a large stored entry",
         with(old_game, "data/pack2.bin", zw::stored_entry("data/pack2.bin", one_byte_changed(pack2, 300000))),
         {},
         true},
        {"one byte in a large deflated entry",
         with(old_game, "data/level.dat", zw::deflated_entry("data/level.dat", one_byte_changed(prose(1 << 20, 7), 9))),
         {},
         true},
        {"new entry in a new folder",
         with(old_game, "", zw::deflated_entry("mods/extra/map.dat", prose(9000, 4))),
         {},
         true},
        {"entry replaced by a folder",
         with(old_game, "readme.txt", zw::stored_entry("readme.txt/index.txt", "now a folder")),
         {},
         false},
        {"local copy damaged by the player", old_game,
         [](const fs::path& game) {
             write_file(game / "data/pack1.bin", one_byte_changed(read_file(game / "data/pack1.bin"), 5));
             fs::remove(game / "bin/game.exe");
         },
         true},
        {"file the player added", with(old_game, "readme.txt", zw::deflated_entry("readme.txt", "v2")),
         [](const fs::path& game) { write_file(game / "saves/slot1.sav", "progress"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = zip_of(c.new_entries);
        const std::size_t sent = update_both(old_game, archive, c.player);
        if (c.saves) {
            EXPECT_LT(sent, archive.size() / 2);
        }
        EXPECT_EQ(read_file(updated_ / ".version"), read_file(full_ / ".version"));
        fs::remove_all(updated_);
        fs::remove_all(full_);
    }
}

// Random old and new games, random doings of the player: the folders always agree.
TEST_F(IncrementalUpdate, AgreesWithTheFullDownloadOnRandomGames) {
    std::mt19937 random(20261218);
    static const char* const folders[] = {"", "a/", "a/b/", "c/"};
    const auto random_entry = [&](const std::string& name) {
        const std::size_t size = random() % (48 << 10);
        const std::string content =
            random() % 2 ? noise(size, static_cast<unsigned>(random())) : prose(size, static_cast<unsigned>(random()));
        return random() % 2 ? zw::stored_entry(name, content) : zw::deflated_entry(name, content);
    };
    int incremental = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::map<std::string, zw::ZipEntrySpec> game;
        for (int i = 0, n = 4 + static_cast<int>(random() % 10); i < n; ++i) {
            const std::string name = std::string(folders[random() % 4]) + "f" + std::to_string(random() % 30) + ".dat";
            game.insert_or_assign(name, random_entry(name));
        }
        std::map<std::string, zw::ZipEntrySpec> next = game;
        for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) {
            auto it = std::next(next.begin(), static_cast<long>(random() % next.size()));
            switch (random() % 4) {
                case 0:  // changed
                    it->second = random_entry(it->first);
                    break;
                case 1:  // removed, unless it is the last
                    if (next.size() > 1) next.erase(it);
                    break;
                case 2: {  // renamed
                    const std::string name = std::string(folders[random() % 4]) + "r" + std::to_string(i) + ".dat";
                    zw::ZipEntrySpec entry = it->second;
                    entry.name = name;
                    next.erase(it);
                    next.insert_or_assign(name, entry);
                    break;
                }
                default: {  // added
                    const std::string name = std::string(folders[random() % 4]) + "n" + std::to_string(i) + ".dat";
                    next.insert_or_assign(name, random_entry(name));
                }
            }
        }
        Entries old_entries;
        for (auto& [name, entry] : game) old_entries.push_back(entry);
        Entries new_entries;
        for (auto& [name, entry] : next) new_entries.push_back(entry);
        std::shuffle(new_entries.begin(), new_entries.end(), random);
        const auto doing = random() % 4;
        const std::string victim = old_entries[random() % old_entries.size()].name;
        const auto player = [&](const fs::path& folder) {
            if (doing == 1) fs::remove(folder / victim);
            if (doing == 2 && fs::file_size(folder / victim) > 0) {
                write_file(folder / victim, one_byte_changed(read_file(folder / victim), 0));
            }
            if (doing == 3) write_file(folder / "a/mine.txt", "the player's");
        };
        const std::string archive = zip_of(new_entries);
        if (update_both(old_entries, archive, player) < archive.size()) ++incremental;
        fs::remove_all(updated_);
        fs::remove_all(full_);
    }
    EXPECT_GT(incremental, 0);
}

// Where pieces cannot be trusted or would not pay, the update is the full download, and
// never a mix of two versions.
TEST_F(IncrementalUpdate, FallsBackToTheFullDownload) {
    const Entries old_game = base_game();
    const std::string changed = zip_of(with(old_game, "readme.txt", zw::deflated_entry("readme.txt", "v2")));
    Entries all_new;
    for (const auto& entry : old_game) all_new.push_back(zw::stored_entry(entry.name, entry.name + " v2"));
    all_new.push_back(zw::stored_entry("data/big.bin", noise(3 << 20, 40)));
    struct Case {
        const char* name;
        std::string path;
        std::string archive;
    };
    const std::vector<Case> cases = {
        {"no Range support", "/plain/new.zip", changed},
        {"no validator, only a weak ETag", "/weak/new.zip", changed},
        {"most of the archive changed", "/etag/new.zip", zip_of(all_new)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_both(old_game, c.archive, {}, c.path);
        EXPECT_GE(whole_bodies_, 1U);
        fs::remove_all(updated_);
        fs::remove_all(full_);
    }

    // The archive changes after its directory was read: the full download of what the
    // server now holds, nothing of the version first seen.
    studio_.put("new.zip.first", zip_of(with(old_game, "data/pack0.bin", zw::stored_entry("data/pack0.bin", "v2"))));
    const std::size_t sent = update_both(old_game, zip_of(all_new), {}, "/swap/new.zip");
    EXPECT_GT(sent, 0U);
    EXPECT_EQ(read_file(updated_ / "readme.txt"), "readme.txt v2");
}

TEST_F(IncrementalUpdate, ReportsTheBytesToFetchThenTheUnpacking) {
    const Entries old_game = base_game();
    update_both(old_game,
                zip_of(with(old_game, "data/noise.dat", zw::deflated_entry("data/noise.dat", noise(300000, 5)))));
    std::vector<nlohmann::json> updates;
    std::vector<nlohmann::json> events = events_.take();
    // Only the first install-progress events after the old game's two installs: those of
    // the update, up to its last "unpack".
    const auto first =
        std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) { return e["stage"] == "update"; });
    ASSERT_NE(first, events.end());
    for (auto it = first; it != events.end() && (*it)["stage"] == "update"; ++it) updates.push_back(*it);
    const nlohmann::json& last = updates.back();
    EXPECT_EQ(last["destPath"], updated_.string());
    EXPECT_EQ(last["received"], last["total"]);
    EXPECT_GT(last["total"].get<std::uint64_t>(), 300000U);
    EXPECT_LT(last["total"].get<std::uint64_t>(), 600000U);
    const auto unpacked = std::find_if(first, events.end(), [](const nlohmann::json& e) {
        return e["stage"] == "unpack" && e["unpacked"] == e["entries"];
    });
    EXPECT_NE(unpacked, events.end());
}

// A cancel stops an update, a check and a repair at once, even while the server sends
// nothing; an update cancelled keeps the old stamp and completes when run again.
TEST_F(IncrementalUpdate, CancelledLikeAnInstall) {
    const Entries old_game = base_game();
    studio_.put("old.zip", zip_of(old_game));
    // A change far from the archive's end, whose record the directory's piece does not hold.
    const std::string archive = zip_of(with(old_game, "data/pack0.bin", zw::stored_entry("data/pack0.bin", "v2")));
    studio_.put("new.zip", archive);
    ASSERT_TRUE(velmora::commands::install_game(ctx_, studio_.url("/plain/old.zip"), updated_.string(), "1"));
    const std::string folder = ctx_.install_root + "Updated";
    for (const std::string name : {"update", "verify", "repair"}) {
        SCOPED_TRACE(name);
        Studio stalling;  // the update's records, or the check's first piece, never come
        stalling.put("new.zip", archive);
        auto running = std::async(std::launch::async, [&] {
            if (name == "update")
                return velmora::commands::install_game(ctx_, stalling.url("/stall1/new.zip"), folder, "2");
            const std::string url = stalling.url("/stall0/new.zip");
            return name == "verify" ? velmora::commands::verify_game(ctx_, "Updated", url)
                                    : velmora::commands::repair_game(ctx_, "Updated", url);
        });
        // Until the server holds the call up, or the call ends without it (a failure).
        while (!stalling.stalled() && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {}
        EXPECT_TRUE(velmora::commands::cancel_install(ctx_, folder));
        const auto answer = running.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text, "Installation annulée");
        EXPECT_EQ(read_file(updated_ / ".version"), "1");
    }
    ASSERT_TRUE(velmora::commands::install_game(ctx_, studio_.url("/etag/new.zip"), folder, "2"));
    EXPECT_EQ(read_file(updated_ / "data/pack0.bin"), "v2");
    EXPECT_EQ(read_file(updated_ / ".version"), "2");
}

}  // namespace
