#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "commands/incremental_update.hpp"
#include "commands/install_download.hpp"
#include "commands/install_paths.hpp"
#include "commands/install_room.hpp"
#include "commands/install_unpack.hpp"
#include "commands/kept_download.hpp"
#include "commands/running.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/paths.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

std::string progress_payload(double percent) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, percent);
    return std::string(text, result.ptr);
}

Result<void> InstallProgress::downloading(bool resumed, std::uint64_t received, std::optional<std::uint64_t> total) {
    received_ = received;
    total_ = total;
    return send(resumed ? "resume" : "download", total && received >= *total);
}

Result<void> InstallProgress::updating(std::uint64_t received, std::uint64_t total) {
    received_ = received;
    total_ = total;
    return send("update", received >= total);
}

Result<void> InstallProgress::unpacking(std::size_t unpacked, std::size_t entries) {
    unpacked_ = unpacked;
    entries_ = entries;
    return send("unpack", unpacked >= entries);
}

Result<void> InstallProgress::send(std::string_view stage, bool due) {
    const auto now = std::chrono::steady_clock::now();
    held_back_ = !due && stage == stage_ && now - last_sent_ < interval;
    if (held_back_) return {};
    stage_ = stage;
    last_sent_ = now;
    nlohmann::json payload = {{"destPath", dest_path_}, {"stage", stage_},       {"received", received_},
                              {"total", nullptr},       {"unpacked", unpacked_}, {"entries", entries_}};
    if (total_) payload["total"] = *total_;
    return events_.emit(install_progress_event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<void> InstallProgress::flush() {
    if (!held_back_ || std::chrono::steady_clock::now() - last_sent_ < interval) return {};
    const std::string stage = stage_;
    return send(stage, true);
}

Result<void> ArchiveDownload::on_head(const net::ResponseHead& head) {
    declared_ = head.content_length.value_or(0);
    if (kept_ != nullptr) kept_->start(net::range_validator(head), head.content_length);
    return {};
}

Result<void> ArchiveDownload::on_body(std::span<const std::byte> piece) {
    if (auto appended = buffer_.append(piece); !appended) return appended;
    if (kept_ != nullptr) kept_->append(piece);
    received_ += piece.size();
    if (declared_ > 0) {
        const double percent = static_cast<double>(received_) / static_cast<double>(declared_) * 100.0;
        if (auto sent = events_.emit(progress_event, progress_payload(percent)); !sent) return sent;
    }
    if (progress_ == nullptr) return {};
    return progress_->downloading(resumed_, received_, declared_ > 0 ? std::optional(declared_) : std::nullopt);
}

Result<void> ArchiveDownload::keep_going() {
    if (call_ != nullptr) {
        if (auto going = call_->check(); !going) return going;
    }
    // Asked also while nothing arrives: the last figure goes out even if the data stops.
    if (progress_ != nullptr) return progress_->flush();
    return {};
}

Result<void> ArchiveDownload::on_try(std::uint64_t from) {
    if (from > 0) {
        resumed_ = true;
        if (kept_ != nullptr) kept_->resume();
        return {};
    }
    resumed_ = false;
    if (received_ == 0) return {};
    buffer_ = platform::ArchiveBuffer(limits_);
    received_ = 0;
    return {};
}

Result<void> ArchiveDownload::pause(std::chrono::milliseconds pause) {
    if (call_ != nullptr) return call_->pause(pause);
    std::this_thread::sleep_for(pause);
    return {};
}

Result<std::optional<net::BodyPrefix>> ArchiveDownload::keep_in(KeptDownload& kept) {
    kept_ = &kept;
    const auto prefix = kept.prefix();
    if (!prefix) return std::optional<net::BodyPrefix>();
    std::vector<std::byte> piece(platform::ArchiveBuffer::staging_bytes);
    for (std::uint64_t at = 0; at < prefix->held;) {
        const auto span =
            std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), prefix->held - at)));
        if (!kept.read(at, span)) {
            // Unreadable: downloaded again from the start.
            kept.remove();
            buffer_ = platform::ArchiveBuffer(limits_);
            received_ = 0;
            return std::optional<net::BodyPrefix>();
        }
        if (auto appended = buffer_.append(span); !appended) return appended.error();
        at += span.size();
    }
    received_ = prefix->held;
    declared_ = prefix->total;
    return prefix;
}

Result<std::span<const std::byte>> ArchiveDownload::finish() {
    if (auto finished = buffer_.finish(); !finished) return finished.error();
    return buffer_.bytes();
}

namespace {

// Removes the kept part when the install ends, unless it was cancelled.
class KeptUntil {
public:
    KeptUntil(std::optional<KeptDownload>& kept, const RunningCall& call) : kept_(kept), call_(call) {}
    KeptUntil(const KeptUntil&) = delete;
    KeptUntil& operator=(const KeptUntil&) = delete;
    ~KeptUntil() {
        if (kept_ && !call_.cancelled()) kept_->remove();
    }

private:
    std::optional<KeptDownload>& kept_;
    const RunningCall& call_;
};

}  // namespace

Result<std::string> install_game(const Context& ctx, std::string_view url, std::string_view dest_path,
                                 std::string_view version) {
    const std::string path(dest_path);
    const RunningCall call(path, std::string(install_cancelled_text));
    InstallProgress progress(ctx.events, path);
    const std::string_view stamp_text = trim_unicode_whitespace(version);
    // Over a folder that holds the game, only what changed is fetched when that is sound.
    auto updated = update_in_place(ctx, url, path, stamp_text, progress, call);
    if (!updated) return updated.error();
    if (*updated) return std::move(**updated);
    if (auto room = check_room_ahead(ctx, url, path, stamp_text.size()); !room) return room.error();
    ArchiveDownload download(ctx.events, platform::archive_buffer_limits(), &progress, &call);
    // What an earlier call of this address kept is resumed; what this one receives is kept
    // for a later call until the archive is whole and installed.
    const std::string cache = platform::cache_folder();
    sweep_kept_downloads(cache);
    auto kept = KeptDownload::open(cache, url);
    std::optional<net::BodyPrefix> prefix;
    if (kept) {
        auto taken = download.keep_in(*kept);
        if (!taken) return taken.error();
        prefix = std::move(taken).value();
    }
    if (auto fetched = net::fetch_resuming(url, download, ctx.fetch, prefix); !fetched) return fetched.error();
    const auto body = download.finish();
    if (!body) return body.error();
    // Whole, the part has served, however the install ends; a cancel keeps it, since the
    // player may come back for it (the server then vouches for it again).
    const KeptUntil done_with_part(kept, call);

    // Only with the whole body downloaded does the install folder come into play.
    if (auto prepared = prepare_install_folder(path); !prepared) return prepared.error();
    // One unpacking at a time per folder, across processes too: a second install into it
    // waits here until the first has written its stamp, so each file ends as one archive's.
    const auto held = platform::FolderLock::acquire(path);
    if (!held) return held.error();
    auto archive = zip::Archive::open(*body);
    if (!archive) return archive.error();
    // Every write below, the stamp included, stays beneath the install folder.
    auto folder = platform::ContainedFolder::open(path);
    if (!folder) return folder.error();
    if (auto room = check_room(*archive, path, stamp_text.size()); !room) return room.error();
    // A cancel stops the unpacking between two entries, and always before the stamp.
    const std::size_t entries = archive->entries().size();
    const auto at_entry = [&](std::size_t unpacked) -> Result<void> {
        if (auto going = call.check(); !going) return going;
        return progress.unpacking(unpacked, entries);
    };
    if (auto unpacked = unpack_archive(*archive, *folder, zip::Inflate::fast, at_entry); !unpacked) {
        return unpacked.error();
    }
    if (auto going = at_entry(entries); !going) return going.error();

    // The stamp goes last, so a failed installation never records its version.
    if (auto stamped = folder->write_file(stamp_name, stamp_text); !stamped) {
        return stamped.error();
    }
    return std::string("Installation terminée");
}

bool cancel_install(const Context&, std::string_view dest_path) { return cancel_running(dest_path); }

}  // namespace velmora::commands
