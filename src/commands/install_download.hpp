// The download half of install_game: every body piece goes into the archive buffer (in
// memory within the machine's budget, past it in an unnamed file in the cache folder), and
// when the response declared its length, a "download-progress" event follows each piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "net/fetch.hpp"
#include "platform/archive_buffer.hpp"

namespace velmora::commands {

inline constexpr std::string_view progress_event = "download-progress";

// The percentage as one JSON number, shortest text that reads back to the same double.
std::string progress_payload(double percent);

class ArchiveDownload final : public net::BodySink {
public:
    explicit ArchiveDownload(EventSink& events,
                             platform::ArchiveBufferLimits limits = platform::archive_buffer_limits())
        : events_(events), buffer_(std::move(limits)) {}

    Result<void> on_head(const net::ResponseHead& head) override;
    // Appends, counts, then reports; a failure of the buffer or of the event sink ends the
    // transfer with that failure's text.
    Result<void> on_body(std::span<const std::byte> piece) override;

    // Once the transfer has ended: the whole body as one span, valid while this lives.
    Result<std::span<const std::byte>> finish();

    const platform::ArchiveBuffer& buffer() const { return buffer_; }

private:
    EventSink& events_;
    platform::ArchiveBuffer buffer_;
    std::uint64_t declared_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace velmora::commands
