// A game's archive read from its server in pieces, with Range requests, for the checks and
// repairs players expect from a launcher: only the archive's end (its directory) and then
// the records of the entries that need it cross the network, each piece put at its own
// offset in a buffer as long as the archive so the archive reader sees the real layout.
// A server that ignores Range sends the whole archive in answer to the first request; it
// is then kept whole, with the download's progress events, and nothing more is asked,
// unless the reading is pinned to one version of the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/context.hpp"
#include "commands/install_download.hpp"
#include "core/result.hpp"
#include "platform/sparse_buffer.hpp"

namespace velmora::commands {

// Bytes from `first` up to, not including, `end`.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Spans closer than this go out as one request: a request costs a round trip, which at
// ordinary speeds is worth about this many bytes.
inline constexpr std::uint64_t merge_gap_bytes = std::uint64_t{256} << 10;

class RunningCall;

// How an archive is read. With `call`, a cancel ends a request at once, also while the
// server sends nothing. `pinned`: every piece must come from the version the first answer
// names, so an answer that is not the span asked for, or comes without a validator (strong
// ETag, else Last-Modified) or with another one, fails the reading with the range text
// rather than being taken whole; later requests carry If-Range. With `progress`, each
// piece a load() reports also goes out as an "update" install-progress event.
struct RemoteReading {
    const RunningCall* call = nullptr;
    bool pinned = false;
    // Without it, a first answer that is not the piece fails the call with the range error
    // text, its body unread, where it would otherwise be taken as the whole archive.
    bool whole_allowed = true;
    InstallProgress* progress = nullptr;
};

class RemoteArchive {
public:
    // The first request: the archive's last zip::Archive::end_records_window bytes.
    static Result<RemoteArchive> fetch_end(const Context& ctx, std::string_view url, RemoteReading reading = {});

    // The archive as far as it is known: everything when whole(), else the pieces loaded,
    // zeros between them. Stays at the same address for the life of this object.
    std::span<const std::byte> bytes() const;
    bool whole() const { return whole_ != nullptr; }

    // Loads the spans not yet held, neighbours closer than merge_gap_bytes in one request.
    // With `report`, a "download-progress" event (percent of the bytes asked for) follows
    // each piece received. Nothing to do when whole().
    Result<void> load(const std::vector<ByteSpan>& spans, bool report);

    // Body bytes received so far, over every request.
    std::uint64_t received_bytes() const { return received_; }

private:
    class RangeSink;
    RemoteArchive(const Context& ctx, std::string url, RemoteReading reading)
        : ctx_(&ctx), url_(std::move(url)), reading_(reading) {}
    bool held(const ByteSpan& span) const;

    const Context* ctx_;
    std::string url_;
    RemoteReading reading_;
    std::string validator_;  // pinned: the version every piece must come from
    platform::SparseBuffer sparse_;
    std::vector<ByteSpan> loaded_;  // in the order loaded
    std::unique_ptr<ArchiveDownload> whole_;
    std::span<const std::byte> whole_bytes_;
    std::uint64_t received_ = 0;
};

}  // namespace velmora::commands
