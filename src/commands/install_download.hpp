// The download half of install_game: every body piece goes into the archive buffer (in
// memory within the machine's budget, past it in an unnamed file in the cache folder), and
// to the kept part of the download when there is one; when the response declared its
// length, a "download-progress" event follows each piece.
// Beside it, an "install-progress" event names the install folder, for the page to show
// each game's own progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "net/fetch.hpp"
#include "platform/archive_buffer.hpp"

namespace velmora::commands {

class KeptDownload;
class RunningCall;

inline constexpr std::string_view progress_event = "download-progress";
inline constexpr std::string_view install_progress_event = "install-progress";

// The percentage as one JSON number, shortest text that reads back to the same double.
std::string progress_payload(double percent);

// One install's "install-progress" events: {"destPath", "stage" ("download", "resume",
// "update" or "unpack"), "received", "total" (null when undeclared), "unpacked",
// "entries"}. An update that fetches only what changed counts in "received" the bytes
// fetched and in "total" the bytes to fetch. At most
// one per interval, whatever the piece size, but a new stage and each stage's end are
// always sent, and a figure held back is sent by flush() once the interval has passed, so
// the page never rests on a stale figure when the data stops (a stall).
class InstallProgress {
public:
    static constexpr std::chrono::milliseconds interval{100};

    InstallProgress(EventSink& events, std::string dest_path) : events_(events), dest_path_(std::move(dest_path)) {}

    Result<void> downloading(bool resumed, std::uint64_t received, std::optional<std::uint64_t> total);
    Result<void> updating(std::uint64_t received, std::uint64_t total);
    Result<void> unpacking(std::size_t unpacked, std::size_t entries);
    Result<void> flush();

private:
    Result<void> send(std::string_view stage, bool due);

    EventSink& events_;
    std::string dest_path_;
    std::string stage_;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> total_;
    std::size_t unpacked_ = 0;
    std::size_t entries_ = 0;
    bool held_back_ = false;
    std::chrono::steady_clock::time_point last_sent_{};
};

class ArchiveDownload final : public net::ResumingSink {
public:
    // With `progress`, install-progress events too; with `call`, a cancel ends the
    // transfer and the pauses between tries.
    explicit ArchiveDownload(EventSink& events,
                             platform::ArchiveBufferLimits limits = platform::archive_buffer_limits(),
                             InstallProgress* progress = nullptr, const RunningCall* call = nullptr)
        : events_(events), limits_(limits), buffer_(std::move(limits)), progress_(progress), call_(call) {}

    Result<void> on_head(const net::ResponseHead& head) override;
    // Appends, counts, then reports; a failure of the buffer or of the event sink ends the
    // transfer with that failure's text.
    Result<void> on_body(std::span<const std::byte> piece) override;
    Result<void> keep_going() override;
    // A try that starts over drops the bytes held; one that resumes keeps them.
    Result<void> on_try(std::uint64_t from) override;
    Result<void> pause(std::chrono::milliseconds pause) override;

    // Keeps the body in `kept` as it arrives (a part for a later call), after taking back
    // what an earlier call kept there: the prefix to ask the rest of, if any.
    Result<std::optional<net::BodyPrefix>> keep_in(KeptDownload& kept);

    // Once the transfer has ended: the whole body as one span, valid while this lives.
    Result<std::span<const std::byte>> finish();

    const platform::ArchiveBuffer& buffer() const { return buffer_; }

private:
    EventSink& events_;
    platform::ArchiveBufferLimits limits_;
    platform::ArchiveBuffer buffer_;
    InstallProgress* progress_;
    const RunningCall* call_;
    KeptDownload* kept_ = nullptr;
    std::uint64_t declared_ = 0;
    std::uint64_t received_ = 0;
    bool resumed_ = false;
};

}  // namespace velmora::commands
