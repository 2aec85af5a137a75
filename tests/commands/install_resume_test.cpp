// install_game across broken downloads and cancel_install, against a raw loopback server
// that cuts, stalls, changes its file or ignores ranges exactly as told.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "commands/commands.hpp"
#include "commands/install_download.hpp"
#include "commands/kept_download.hpp"
#include "net/servers.hpp"
#include "platform/locked_file.hpp"
#include "support/cache_home.hpp"
#include "support/noise.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "zip/writer/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::commands::Context;
using velmora::test::read_file;
using velmora::test::TempDir;

constexpr std::string_view done_text = "Installation terminée";
constexpr std::string_view body_error = "request or response body error";

std::string file_content(std::uint32_t seed, std::uint32_t file) {
    return velmora::test::noise(200000, seed * 10 + file);
}

// A folder and three files of incompressible bytes, stored.
std::string make_archive(std::uint32_t seed) {
    std::vector<velmora::zip_writer::ZipEntrySpec> entries{velmora::zip_writer::stored_entry("data/", "")};
    for (std::uint32_t i = 0; i < 3; ++i) {
        entries.push_back(
            velmora::zip_writer::stored_entry("data/file" + std::to_string(i) + ".bin", file_content(seed, i)));
    }
    return velmora::zip_writer::build_zip(entries).bytes;
}

// The file as the server has it at a given moment.
struct Resource {
    std::uint32_t seed = 0;
    std::string body;
    std::string etag;
    std::string last_modified;
};

// How the server answers one request, in request order; requests past the list are served
// whole and honestly.
struct Answer {
    std::optional<double> cut_at;       // fraction of the resource where the connection drops
    bool ignore_range = false;          // a 200 with everything, whatever was asked
    bool wrong_start = false;           // a 206 that starts at 0 whatever was asked
    bool stall = false;                 // after the cut, hold the connection open silently
    std::optional<Resource> change_to;  // the file changes before this answer
};

Answer cut(double at, bool stall = false) {
    Answer answer;
    answer.cut_at = at;
    answer.stall = stall;
    return answer;
}
Answer ignoring_range() {
    Answer answer;
    answer.ignore_range = true;
    return answer;
}
// Sends its head only.
Answer starting_elsewhere() {
    Answer answer;
    answer.cut_at = 0.0;
    answer.wrong_start = true;
    return answer;
}
Answer changed_to(const Resource& resource) {
    Answer answer;
    answer.change_to = resource;
    return answer;
}

std::string header_value(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

class RangeStudio {
public:
    explicit RangeStudio(Resource resource, std::vector<Answer> answers = {})
        : resource_(std::move(resource)), answers_(std::move(answers)) {}

    bool serves_ranges = true;  // to reads of the archive's end

    std::string url() const { return server_.url("/game.zip"); }
    // Body bytes sent, the reads of the archive's end before a download aside.
    std::uint64_t served() const { return served_; }
    // The requests, those reads aside.
    std::vector<std::string> requests() {
        auto all = server_.requests();
        std::erase_if(all, [](const std::string& request) { return is_end_read(request); });
        return all;
    }

    // Blocks until `count` answers have ended.
    void wait_for_answers(std::size_t count) {
        std::unique_lock lock(mutex_);
        answered_changed_.wait(lock, [&] { return answered_ >= count; });
    }

    // Blocks until an answer has stalled (its bytes sent, the connection held).
    void wait_for_stall() {
        std::unique_lock lock(mutex_);
        stalled_changed_.wait(lock, [&] { return stalled_; });
    }

private:
    void answer(int fd, const std::string& request) {
        if (is_end_read(request)) return send_end(fd, request);
        send_answer(fd, request);
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        answered_changed_.notify_all();
    }

    static bool is_end_read(const std::string& request) {
        return header_value(request, "Range").starts_with("bytes=-");
    }

    // The archive's last bytes, as asked, outside the plan; or, from a server that serves
    // no ranges, the whole file (not counted: it is read no further than its head).
    void send_end(int fd, const std::string& request) {
        Resource now;
        {
            std::lock_guard lock(mutex_);
            now = resource_;
        }
        const std::uint64_t size = now.body.size();
        if (!serves_ranges) {
            velmora::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                            "\r\nConnection: close\r\n\r\n" + now.body);
            return;
        }
        const std::uint64_t start =
            size - std::min<std::uint64_t>(size, std::stoull(header_value(request, "Range").substr(7)));
        velmora::test::send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(size - start) +
                                        "\r\nConnection: close\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n\r\n");
        velmora::test::send_all(fd, std::string_view(now.body).substr(start));
    }

    void send_answer(int fd, const std::string& request) {
        Answer plan;
        Resource now;
        {
            std::lock_guard lock(mutex_);
            if (count_ < answers_.size()) plan = answers_[count_];
            ++count_;
            if (plan.change_to) resource_ = *plan.change_to;
            now = resource_;
        }
        const std::uint64_t size = now.body.size();
        const std::string range = header_value(request, "Range");
        const std::string if_range = header_value(request, "If-Range");
        std::uint64_t start = 0;
        bool partial = false;
        // Only "bytes=N-", what a resume asks for; any other span gets the whole body.
        const bool resume_range =
            range.starts_with("bytes=") && range.size() > 6 && std::isdigit(range[6]) != 0 && range.ends_with('-');
        if (resume_range && !plan.ignore_range &&
            (if_range.empty() || if_range == now.etag || if_range == now.last_modified)) {
            partial = true;
            start = plan.wrong_start ? 0 : std::stoull(range.substr(6));
        }
        std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + std::to_string(size - start) + "\r\nConnection: close\r\n";
        if (partial) {
            head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                    std::to_string(size) + "\r\n";
        }
        if (!now.etag.empty()) head += "ETag: " + now.etag + "\r\n";
        if (!now.last_modified.empty()) head += "Last-Modified: " + now.last_modified + "\r\n";
        head += "\r\n";
        if (!velmora::test::send_all(fd, head)) return;
        const std::uint64_t end =
            plan.cut_at ? std::max(start, static_cast<std::uint64_t>(static_cast<double>(size) * *plan.cut_at)) : size;
        if (velmora::test::send_all(fd, std::string_view(now.body).substr(start, end - start))) served_ += end - start;
        if (plan.stall) {
            {
                std::lock_guard lock(mutex_);
                stalled_ = true;
            }
            stalled_changed_.notify_all();
            velmora::test::wait_for_close(fd);
        }
    }

    std::mutex mutex_;
    std::condition_variable stalled_changed_;
    bool stalled_ = false;
    std::condition_variable answered_changed_;
    std::size_t answered_ = 0;
    Resource resource_;
    std::vector<Answer> answers_;
    std::size_t count_ = 0;
    std::atomic<std::uint64_t> served_{0};
    velmora::test::RawServer server_{[this](int fd, const std::string& request) { answer(fd, request); }};
};

// Both progress events; `on_unpack` runs on the first unpacking event, as a player's
// click would land while the card shows it.
class ProgressLog final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (name == velmora::commands::progress_event) {
                percents.push_back(std::stod(payload));
                return {};
            }
            EXPECT_EQ(name, velmora::commands::install_progress_event);
            installs.push_back(nlohmann::json::parse(payload));
            if (installs.back()["stage"] == "unpack") std::swap(hook, on_unpack);
        }
        changed.notify_all();
        if (hook) hook();
        return {};
    }

    // Waits (a minute at most) until the last install-progress event satisfies `done`.
    bool wait_for_install(const std::function<bool(const nlohmann::json&)>& done) {
        std::unique_lock lock(mutex_);
        return changed.wait_for(lock, std::chrono::minutes(1),
                                [&] { return !installs.empty() && done(installs.back()); });
    }

    std::mutex mutex_;
    std::condition_variable changed;
    std::vector<double> percents;
    std::vector<nlohmann::json> installs;
    std::function<void()> on_unpack;
};

velmora::net::FetchOptions quick_retries() {
    velmora::net::FetchOptions options;
    options.first_retry_pause = std::chrono::milliseconds(1);
    return options;
}

using velmora::test::cache_folder_of;
using velmora::test::cache_home_variable;

std::vector<fs::path> kept_parts_in(const fs::path& folder) {
    std::vector<fs::path> parts;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.path().extension() == ".part") parts.push_back(item.path());
    }
    return parts;
}

class InstallResume : public ::testing::Test {
protected:
    std::vector<fs::path> kept_parts() const { return kept_parts_in(cache_folder_of(temp_.path() / "cache")); }

    velmora::Result<std::string> install(RangeStudio& studio, const std::string& version = "1.0") {
        return velmora::commands::install_game(ctx_, studio.url(), dest_.string(), version);
    }
    void expect_installed(std::uint32_t seed) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(read_file(dest_ / "data" / ("file" + std::to_string(i) + ".bin")) == file_content(seed, i));
        }
    }

    TempDir temp_;
    velmora::test::EnvOverride cache_home_{{cache_home_variable, (temp_.path() / "cache").string()}};
    fs::path dest_ = temp_.path() / "Game";
    ProgressLog log_;
    Context ctx_{log_, temp_.root(), std::string(velmora::settings::studio_origin), quick_retries()};
};

const Resource original{1, make_archive(1), "\"v1\"", "Wed, 16 Dec 2026 10:00:00 GMT"};
const Resource changed{2, make_archive(2), "\"v2\"", "Thu, 17 Dec 2026 10:00:00 GMT"};

TEST_F(InstallResume, BrokenBodiesEndByteIdenticalWithoutRefetching) {
    const std::uint64_t size = original.body.size();
    const struct {
        const char* name;
        Resource resource;
        std::vector<Answer> answers;
        std::string validator;    // the If-Range sent on resuming; empty: no resume asked
        std::uint64_t served;     // body bytes the server sent in all
        std::uint32_t installed;  // the seed of the archive on disk at the end
    } cases[] = {
        {"strong ETag, cut twice", original, {cut(0.25), cut(0.75)}, "\"v1\"", size, 1},
        {"weak ETag: Last-Modified",
         {1, original.body, "W/\"v1\"", original.last_modified},
         {cut(0.5)},
         original.last_modified,
         size,
         1},
        {"stalled, then resumed", original, {cut(0.5, true)}, "\"v1\"", size, 1},
        {"no validator: starts over", {1, original.body, {}, {}}, {cut(0.5)}, "", size / 2 + size, 1},
        {"ranges ignored: a 200 starts over", original, {cut(0.5), ignoring_range()}, "\"v1\"", size / 2 + size, 1},
        {"206 elsewhere: refused, then start over",
         original,
         {cut(0.5), starting_elsewhere()},
         "\"v1\"",
         size / 2 + size,
         1},
        {"file changed: never mixed",
         original,
         {cut(0.5), changed_to(changed)},
         "\"v1\"",
         size / 2 + changed.body.size(),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        dest_ = temp.path() / "Game";
        ctx_.fetch.stall_timeout_seconds = 1;
        RangeStudio studio(c.resource, c.answers);
        const auto result = install(studio);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, done_text);
        expect_installed(c.installed);
        EXPECT_EQ(read_file(dest_ / ".version"), "1.0");
        EXPECT_EQ(studio.served(), c.served);
        const auto requests = studio.requests();
        ASSERT_GE(requests.size(), 2U);
        EXPECT_EQ(header_value(requests[1], "If-Range"), c.validator);
        if (!c.validator.empty()) {
            EXPECT_EQ(header_value(requests[1], "Range"),
                      "bytes=" +
                          std::to_string(
                              static_cast<std::uint64_t>(static_cast<double>(size) * c.answers[0].cut_at.value())) +
                          "-");
        }
    }
}

TEST_F(InstallResume, ProgressNeverGoesBackWhenATryResumes) {
    RangeStudio studio(original, {cut(0.3), cut(0.6)});
    ASSERT_TRUE(install(studio));
    ASSERT_FALSE(log_.percents.empty());
    EXPECT_TRUE(std::is_sorted(log_.percents.begin(), log_.percents.end()));
    EXPECT_EQ(log_.percents.back(), 100.0);

    // The folder's own event: named, stages in order, each stage's end sent.
    std::vector<std::string> stages;
    std::uint64_t last_received = 0;
    for (const auto& event : log_.installs) {
        EXPECT_EQ(event["destPath"], dest_.string());
        const std::string stage = event["stage"];
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
        if (stage != "unpack") {
            EXPECT_GE(event["received"].get<std::uint64_t>(), last_received);
            last_received = event["received"];
            EXPECT_EQ(event["total"], original.body.size());
        }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"download", "resume", "unpack"}));
    EXPECT_EQ(last_received, original.body.size());
    EXPECT_EQ(log_.installs.back()["unpacked"], 4);  // the folder entry and three files
    EXPECT_EQ(log_.installs.back()["entries"], 4);
    // Far fewer than one a piece.
    EXPECT_LT(log_.installs.size(), log_.percents.size());
}

TEST_F(InstallResume, EveryTryBrokenFailsWithTheBodyTextAndWritesNothing) {
    ctx_.fetch.body_tries = 3;
    std::vector<Answer> answers(3, cut(0.5));
    RangeStudio studio(original, answers);
    const auto result = install(studio);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, body_error);
    EXPECT_EQ(studio.requests().size(), 3U);
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(InstallResume, CancelEndsTheDownloadAtOnce) {
    // Without the cancel, the stall would end in the body error after a minute.
    ctx_.fetch.stall_timeout_seconds = 60;
    ctx_.fetch.body_tries = 1;
    RangeStudio studio(original, {cut(0.5, true)});
    std::thread player([&] {
        studio.wait_for_stall();
        // The card shows where the data stopped, not the last figure before the throttle.
        EXPECT_TRUE(log_.wait_for_install(
            [&](const nlohmann::json& last) { return last["received"] == original.body.size() / 2; }));
        EXPECT_TRUE(velmora::commands::cancel_install(ctx_, dest_.string() + "/"));
    });
    const auto result = install(studio);
    player.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, velmora::commands::install_cancelled_text);
    EXPECT_FALSE(fs::exists(dest_));
    // Once the call has ended there is nothing left to cancel.
    EXPECT_FALSE(velmora::commands::cancel_install(ctx_, dest_.string()));

    // What it received is kept: the next install fetches only the rest.
    EXPECT_EQ(kept_parts().size(), 1U);
    ASSERT_TRUE(install(studio));
    expect_installed(1);
    EXPECT_EQ(studio.served(), original.body.size());
    EXPECT_TRUE(kept_parts().empty());
}

TEST_F(InstallResume, CancelDuringThePauseBetweenTries) {
    ctx_.fetch.first_retry_pause = std::chrono::hours(1);
    RangeStudio studio(original, {cut(0.5)});
    std::thread player([&] {
        studio.wait_for_answers(1);
        EXPECT_TRUE(velmora::commands::cancel_install(ctx_, dest_.string()));
    });
    const auto result = install(studio);
    player.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, velmora::commands::install_cancelled_text);
}

TEST_F(InstallResume, CancelWhileUnpackingStopsAtTheNextEntryAndKeepsTheOldStamp) {
    fs::create_directories(dest_);
    velmora::test::write_file(dest_ / ".version", "0.9");
    RangeStudio studio(original);
    log_.on_unpack = [&] { velmora::commands::cancel_install(ctx_, dest_.string()); };
    const auto result = install(studio, "1.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, velmora::commands::install_cancelled_text);
    // The first entry (the folder) went through; no file after it was written.
    EXPECT_TRUE(fs::is_directory(dest_ / "data"));
    EXPECT_FALSE(fs::exists(dest_ / "data" / "file0.bin"));
    EXPECT_EQ(read_file(dest_ / ".version"), "0.9");
}

// ---- a download kept for a later call ---------------------------------------------------

TEST_F(InstallResume, ALaterCallContinuesWhatABrokenOneKept) {
    const std::uint64_t size = original.body.size();
    const std::uint64_t half = size / 2;
    const struct {
        const char* name;
        Resource resource;
        std::vector<Answer> answers;  // the first call's one try, then the second call's
        std::string validator;        // the If-Range of the second call
        std::uint64_t served;
        std::uint32_t installed;
    } cases[] = {
        {"same file: only the rest", original, {cut(0.5)}, "\"v1\"", size, 1},
        {"weak ETag: Last-Modified vouches",
         {1, original.body, "W/\"v1\"", original.last_modified},
         {cut(0.5)},
         original.last_modified,
         size,
         1},
        {"file changed: the new one whole",
         original,
         {cut(0.5), changed_to(changed)},
         "\"v1\"",
         half + changed.body.size(),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        dest_ = temp.path() / "Game";
        RangeStudio studio(c.resource, c.answers);
        ctx_.fetch.body_tries = 1;
        const auto first = install(studio);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().text, body_error);
        EXPECT_EQ(kept_parts().size(), 1U);

        ctx_.fetch.body_tries = 5;
        const auto second = install(studio);
        ASSERT_TRUE(second) << second.error().text;
        expect_installed(c.installed);
        EXPECT_EQ(studio.served(), c.served);
        const auto requests = studio.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(header_value(requests[1], "If-Range"), c.validator);
        EXPECT_EQ(header_value(requests[1], "Range"), "bytes=" + std::to_string(half) + "-");
        // Installed, the part has served.
        EXPECT_TRUE(kept_parts().empty());
    }
}

// A cache without room for the body twice over (a spilled copy beside it) keeps nothing,
// and the download goes on as before.
TEST_F(InstallResume, ACacheWithoutRoomForItKeepsNothing) {
    velmora::test::SmallTmpfs cache(std::uint64_t{1} << 20);
    if (!cache.mounted()) GTEST_SKIP() << cache.reason();
    velmora::test::EnvOverride small({{cache_home_variable, cache.path().string()}});
    RangeStudio studio(original, {cut(0.5)});
    ctx_.fetch.body_tries = 1;
    ASSERT_FALSE(install(studio));
    EXPECT_EQ(cache.used_bytes(), 0U);
    ctx_.fetch.body_tries = 5;
    ASSERT_TRUE(install(studio));
    expect_installed(1);
    EXPECT_EQ(studio.served(), original.body.size() / 2 + original.body.size());
}

#ifndef _WIN32
// The launcher killed mid-download (quit, or the machine gone to sleep and the session
// ended): the next run continues from what the killed one had received.
TEST_F(InstallResume, AfterAKillTheNextRunFetchesOnlyTheRest) {
    const std::uint64_t size = original.body.size();
    const std::uint64_t half = size / 2;
    RangeStudio studio(original, {cut(0.5, true)});
    const std::string args =
        nlohmann::json{{"url", studio.url()}, {"destPath", dest_.string()}, {"version", "1.0"}}.dump();
    std::string program = VELMORA_INVOKE_PATH, command = "install_game";
    std::vector<char*> argv = {program.data(), command.data(), const_cast<char*>(args.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    // Once the half is sent and written down (bounded wait), the process is killed.
    studio.wait_for_stall();
    const fs::path part = cache_folder_of(temp_.path() / "cache") / velmora::commands::kept_download_name(studio.url());
    const auto written = [&] {
        std::error_code error;
        const auto bytes = fs::file_size(part, error);
        return !error && bytes >= half;
    };
    for (int round = 0; round < 6000 && !written(); ++round) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(written());

    const std::uint64_t before = studio.served();
    const auto result = install(studio);
    ASSERT_TRUE(result) << result.error().text;
    expect_installed(1);
    const std::uint64_t rest = size - half;
    EXPECT_LE(studio.served() - before, rest + rest / 50);
    EXPECT_TRUE(kept_parts().empty());
}
#endif

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(KeptDownloads, OneHolderAtATimeAndDamagedFilesReadAsNothing) {
    using velmora::commands::KeptDownload;
    TempDir temp;
    const std::string folder = temp.root();
    const std::string url = "https://studio.example/game.zip";
    const std::string body = velmora::test::noise(3000, 1);
    const fs::path file = temp.path() / velmora::commands::kept_download_name(url);
    {
        auto kept = KeptDownload::open(folder, url);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->prefix());
        kept->start("\"v1\"", 10000);
        kept->append(bytes_of(body));
        // A second call of the same address goes without.
        EXPECT_FALSE(KeptDownload::open(folder, url));
    }
    // Read once let go: Windows refuses reads of a locked range to other handles.
    const std::string sound = read_file(file);
    const struct {
        const char* name;
        std::string content;
        std::optional<std::uint64_t> held;  // nullopt: nothing to resume, and the file goes
    } cases[] = {
        {"sound", sound, 3000},
        {"cut in its body", sound.substr(0, sound.size() - 1000), 2000},
        {"cut inside its head", sound.substr(0, 20), std::nullopt},
        {"a head byte changed", sound.substr(0, 12) + "\x01" + sound.substr(13), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::write_file(file, c.content);
        {
            auto kept = KeptDownload::open(folder, url);
            ASSERT_TRUE(kept);
            ASSERT_EQ(kept->prefix().has_value(), c.held.has_value());
            if (c.held) {
                EXPECT_EQ(kept->prefix()->held, *c.held);
                EXPECT_EQ(kept->prefix()->total, 10000U);
                EXPECT_EQ(kept->prefix()->validator, "\"v1\"");
                std::string read(static_cast<std::size_t>(*c.held), '\0');
                ASSERT_TRUE(kept->read(0, std::as_writable_bytes(std::span(read.data(), read.size()))));
                EXPECT_TRUE(read == body.substr(0, read.size()));
            }
        }
        EXPECT_EQ(fs::exists(file), c.held.has_value());
    }
    // Another address whose name is the same reads as nothing.
    velmora::test::write_file(temp.path() / velmora::commands::kept_download_name("https://other.example/"), sound);
    EXPECT_FALSE(KeptDownload::open(folder, "https://other.example/")->prefix());

    // A whole body keeps back its last byte, for the server to vouch for the rest.
    {
        auto kept = KeptDownload::open(folder, url);
        kept->start("\"v1\"", 3000);
        kept->append(bytes_of(body));
    }
    EXPECT_EQ(KeptDownload::open(folder, url)->prefix()->held, 2999U);
}

TEST(KeptDownloads, OldPartsGoThenTheOldestPastTheTotal) {
    TempDir temp;
    const auto now = fs::file_time_type::clock::now();
    const auto days = [&](int n) { return now - std::chrono::hours(24 * n); };
    const struct {
        const char* name;
        std::size_t size;
        fs::file_time_type written;
        bool stays;
    } files[] = {
        {"download-0000000000000001.part", 100, days(8), false},  // too old
        {"download-0000000000000002.part", 300, days(3), false},  // the oldest past the total
        {"download-0000000000000003.part", 300, days(2), true},
        {"download-0000000000000004.part", 500, days(0), true},
        {"download-0000000000000005.part", 10, days(9), true},  // too old, but held by a call
        {"other.txt", 5000, days(30), true},                    // not a kept part
    };
    for (const auto& f : files) {
        velmora::test::write_file(temp.path() / f.name, std::string(f.size, 'x'));
        fs::last_write_time(temp.path() / f.name, f.written);
    }
    auto held = velmora::platform::LockedFile::open((temp.path() / files[4].name).string());
    ASSERT_TRUE(held && *held);
    // 1,110 bytes left after the old one, past max(1,000, 2 x 500).
    velmora::commands::sweep_kept_downloads(temp.root(), {std::chrono::hours(24 * 7), 1000});
    for (const auto& f : files) EXPECT_EQ(fs::exists(temp.path() / f.name), f.stays) << f.name;
}

// Where the server serves ranges, a game that cannot fit is refused before its download;
// where it does not, after it, as before.
TEST_F(InstallResume, NoRoomIsToldBeforeTheDownloadWhenRangesAreServed) {
    velmora::test::SmallTmpfs disk(std::uint64_t{8} << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const Resource large{3,
                         velmora::zip_writer::build_zip(
                             {velmora::zip_writer::deflated_entry("big.bin", std::string(std::size_t{9} << 20, '\0'))})
                             .bytes,
                         "\"big\"", ""};
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges served" : "ranges not served");
        RangeStudio studio(large);
        studio.serves_ranges = ranges;
        dest_ = disk.path() / "Game";
        const auto result = install(studio);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text.rfind("not enough disk space: 9.0 MiB needed, ", 0), 0U) << result.error().text;
        EXPECT_EQ(studio.served(), ranges ? 0U : large.body.size());
        // Refused before the download, the folder is not even made.
        EXPECT_EQ(fs::exists(dest_), !ranges);
    }
}

}  // namespace
