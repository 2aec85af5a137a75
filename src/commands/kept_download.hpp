// What a download that ended without success leaves for the next install of the same
// address: the bytes received, in a file of the cache folder named after the address, with
// the address and the validator (strong ETag or Last-Modified) and total of the response
// they came from. The next install asks the server for the rest with If-Range and keeps
// the part only when the server confirms it. Nothing else trusts it: the entries' CRC-32
// checks still judge every byte.
//
// Written so that a kill at any moment leaves a usable prefix or a file that reads as
// nothing: the head is written whole before any body byte, and carries its own CRC-32; a
// file cut inside its head is discarded. Each file is held by one call at a time (a lock
// taken without waiting): two installs of one address at once leave it to the first, and
// the second downloads without keeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/fetch.hpp"
#include "platform/locked_file.hpp"

namespace velmora::commands {

class KeptDownload {
public:
    // The kept file for `url` in `folder`, held for this call (made, with the folder, once a
    // body worth keeping begins); nullopt when another call holds it.
    static std::optional<KeptDownload> open(const std::string& folder, std::string_view url);

    KeptDownload(KeptDownload&& other) noexcept;
    KeptDownload& operator=(KeptDownload&&) = delete;
    KeptDownload(const KeptDownload&) = delete;
    KeptDownload& operator=(const KeptDownload&) = delete;
    // A file that holds nothing to resume goes with the call.
    ~KeptDownload();

    // What an earlier call left for this address, when it is something to resume: at least
    // one byte and less than the whole (a whole body gives back its last byte, so that the
    // server still vouches for the rest).
    const std::optional<net::BodyPrefix>& prefix() const { return prefix_; }
    // Reads kept body bytes from `offset`.
    Result<void> read(std::uint64_t offset, std::span<std::byte> into) const;

    // A body begins from a response with `validator` and `total` (what was kept goes):
    // kept only when it can be resumed, i.e. with a validator and a declared total.
    void start(std::string_view validator, std::optional<std::uint64_t> total);
    // Continues the kept prefix (a resumed body): from now on appended bytes follow it.
    void resume();
    void append(std::span<const std::byte> bytes);
    // The part is of no more use (the install ended, or the body is no longer resumable).
    void remove();

    bool keeping() const { return keeping_; }

private:
    KeptDownload(std::string path, std::string url) : path_(std::move(path)), url_(std::move(url)) {}
    void read_head();

    std::optional<platform::LockedFile> file_;  // held from open() when there was one, else from start()
    std::string path_;
    std::string url_;
    std::uint64_t head_bytes_ = 0;
    std::optional<net::BodyPrefix> prefix_;
    bool keeping_ = false;
};

// The kept file's name for an address: "download-" + 16 hex digits of a stable digest.
std::string kept_download_name(std::string_view url);

struct KeptLimits {
    // Parts untouched for longer go.
    std::chrono::system_clock::duration max_age = std::chrono::hours(24 * 7);
    // Past this total, the oldest parts go first: twice the largest part, and never less
    // than `min_total`, so the largest game always keeps its part.
    std::uint64_t min_total = std::uint64_t{4} << 30;
};

// Removes the kept parts in `folder` that are too old, then the oldest while the rest pass
// the total. A part held by a running call is left alone. Failures leave files in place.
void sweep_kept_downloads(const std::string& folder, const KeptLimits& limits = {});

}  // namespace velmora::commands
