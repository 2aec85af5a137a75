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
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "commands/install_download.hpp"
#include "net/servers.hpp"
#include "support/noise.hpp"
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

    std::string url() const { return server_.url("/game.zip"); }
    std::uint64_t served() const { return served_; }
    std::vector<std::string> requests() { return server_.requests(); }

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
        send_answer(fd, request);
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        answered_changed_.notify_all();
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

class InstallResume : public ::testing::Test {
protected:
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

}  // namespace
