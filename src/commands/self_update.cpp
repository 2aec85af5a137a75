// update_launcher: download the launcher's updater, check its signature, start it and end
// the launcher. Returns only on failure.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "commands/commands.hpp"
#include "net/fetch.hpp"
#include "platform/updater.hpp"

namespace velmora::commands {
namespace {

// The bare name: the file lies in the launcher's working directory.
constexpr const char* updater_file_name = "VELMORALAUNCHER_UPDATE.exe";
constexpr std::size_t write_piece_bytes = 8192;
constexpr std::string_view package_managed_text =
    "this launcher is updated by the system's package manager: install the new version from there";

// The one piece of process-wide state the native side keeps. Every attempt writes the
// same file, so two attempts at once would interleave their bytes, and one could start a
// file the other is still rewriting. A second call while one is under way is refused at
// once; the flag is released when an attempt fails (a successful one ends the process).
std::atomic<bool> attempt_under_way{false};

class AttemptClaim {
public:
    AttemptClaim() : held_(!attempt_under_way.exchange(true)) {}
    ~AttemptClaim() {
        if (held_) attempt_under_way.store(false);
    }
    AttemptClaim(const AttemptClaim&) = delete;
    AttemptClaim& operator=(const AttemptClaim&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

std::string too_large_text(std::uint64_t limit) {
    // Worded as the remote fetch words its own size bound.
    return "response body too large: more than " + std::to_string(limit) + " bytes";
}

// Creates the updater file as soon as the head arrives, then gathers the body in memory.
class UpdaterSink final : public net::BodySink {
public:
    explicit UpdaterSink(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    Result<void> on_head(const net::ResponseHead& head) override {
        auto file = platform::UpdaterFile::create(updater_file_name);
        if (!file) return file.error();
        file_.emplace(std::move(file).value());
        // Known to be too large before a byte arrives: refuse now, leaving the file empty.
        if (head.content_length && *head.content_length > max_bytes_) return fail(too_large_text(max_bytes_));
        return {};
    }

    Result<void> on_body(std::span<const std::byte> piece) override {
        if (piece.size() > max_bytes_ - body_.size()) return fail(too_large_text(max_bytes_));
        body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    }

    std::optional<platform::UpdaterFile>& file() { return file_; }
    const std::string& body() const { return body_; }
    void release_body() { std::string().swap(body_); }

private:
    std::uint64_t max_bytes_;
    std::optional<platform::UpdaterFile> file_;
    std::string body_;
};

}  // namespace

Result<void> update_launcher(const Context& ctx, std::string_view url) {
    // A packaged launcher's files belong to the package manager: replacing them from here
    // would fight it (and fail on permissions for an ordinary user).
    if (ctx.update_mode == settings::UpdateMode::package) return fail(std::string(package_managed_text));

    AttemptClaim claim;
    if (!claim.held()) return fail("a launcher update is already under way");

    UpdaterSink sink(ctx.max_updater_bytes);
    auto fetched = net::fetch(url, sink, ctx.fetch);
    // A failure after the head leaves the file created and empty; it closes with the sink.
    if (!fetched) return fetched.error();
    if (!sink.file()) return fail("the response head never arrived");  // fetch guarantees it
    platform::UpdaterFile& file = *sink.file();

    const auto body = std::as_bytes(std::span(sink.body().data(), sink.body().size()));
    for (std::size_t at = 0; at < body.size(); at += write_piece_bytes) {
        auto written = file.write(body.subspan(at, std::min(write_piece_bytes, body.size() - at)));
        if (!written) return written.error();
    }
    if (auto closed = file.finish_writing(); !closed) return closed.error();
    // The check reads the file back, so the copy in memory is no longer needed.
    sink.release_body();

    // Downloaded code never runs unchecked, and what runs is the file that was checked:
    // it is started through the handle it was verified through, not by its name.
    // On Windows the check is Authenticode with the signer's key pinned, and the locked
    // file is started by `cmd /C start "" "VELMORALAUNCHER_UPDATE.exe"`.
    if (auto verified = file.verify(ctx.publisher_identity); !verified) return verified.error();
    if (auto started = file.start(); !started) return started.error();
    // The updater starts the launcher again in a moment: the web engine must not hold its
    // profile by then.
    if (ctx.before_exit) ctx.before_exit();
    platform::exit_process_now(0);
}

}  // namespace velmora::commands
