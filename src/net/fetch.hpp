// The remote fetch: the one way the native side reaches the network.
// A fresh libcurl handle per call; GET with Accept "*/*" only; redirects followed (10 at
// most); proxies from the environment; certificates checked against the system store;
// the status code never examined. Error texts are the kind text, with
// " for url (" + serialized address + ")" where the failure concerns a known address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace velmora::net {

struct FetchOptions {
    long connect_timeout_seconds = settings::connect_timeout_seconds;
    long head_timeout_seconds = settings::head_timeout_seconds;
    long stall_timeout_seconds = settings::stall_timeout_seconds;
    // Trusted beside the system store; empty in release builds.
    std::string extra_ca_file = std::string(settings::extra_ca_file);
    // fetch_resuming: how many tries a body gets, and the pause before the second (each
    // later pause doubles): 5 tries over about a minute ride out a Wi-Fi drop or a sleep.
    int body_tries = 5;
    std::chrono::milliseconds first_retry_pause{4000};
};

// The head of the final response (after redirects).
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // the declared length, when declared
    std::string content_type;                     // the Content-Type header, raw; empty when absent
    std::string content_range;                    // the Content-Range header, raw; empty when absent
    std::string etag;                             // the ETag header, raw; empty when absent
    std::string last_modified;                    // the Last-Modified header, raw; empty when absent
};

// Receives a response as it arrives. on_head is called exactly once, for the final
// response, before any body piece (also when the body is empty). on_body gets each piece
// in the size libcurl delivers it. An error from either aborts the transfer, and fetch()
// fails with that error unchanged.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual Result<void> on_head(const ResponseHead&) { return {}; }
    virtual Result<void> on_body(std::span<const std::byte> piece) = 0;
    // Asked about once a second and after each piece, also while nothing arrives (the
    // connection, a stall): an error ends the transfer at once with that error.
    virtual Result<void> keep_going() { return {}; }
};

// Streams the response for `url` into `sink`. Returns the final head on success.
Result<ResponseHead> fetch(std::string_view url, BodySink& sink, const FetchOptions& options = {});

// One span of bytes asked for with a Range header: `first` to `last` inclusive, or, as a
// suffix, the resource's last `last` bytes (then `first` is unused).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool suffix = false;
};

// fetch() with "Range: bytes=..." added, on every hop, and "If-Range" when `if_range` is
// not empty. The status and Content-Range are the caller's to judge: a server may ignore
// the header and send the whole resource.
Result<ResponseHead> fetch_range(std::string_view url, const ByteRange& range, BodySink& sink,
                                 const FetchOptions& options = {}, const std::string& if_range = {});

// A Content-Range value: "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" (no span) as sent
// with 416. Nullopt for anything else, a span that is empty or past TOTAL, or an unknown
// total ("*").
struct ContentRange {
    std::optional<std::uint64_t> first;  // with last, both set or neither
    std::optional<std::uint64_t> last;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The text for a range answer that is not the span asked for, of the form of the fetch's
// other texts.
std::string range_error_text(std::string_view url);

// A body fetched across breaks. Each try after a break asks for the rest of the resource
// (Range from the bytes held, If-Range with the first response's validator); a 206 that
// starts exactly there and names the same total continues the body, a 200 starts it over.
class ResumingSink : public BodySink {
public:
    // Before the body of a try: it continues at byte `from` of the resource; 0 means from
    // the start, and what the sink held is to be dropped. on_head is called only for a
    // response that starts the body (the first, or a 200 that starts over).
    virtual Result<void> on_try(std::uint64_t from) = 0;
    // Waits `pause` between tries; an error (the player cancelled) ends the fetch with it.
    virtual Result<void> pause(std::chrono::milliseconds pause) = 0;
};

// The first bytes of a body that an earlier call received: `held` bytes of a resource of
// `total` bytes, from the response whose validator (strong ETag or Last-Modified) it was.
struct BodyPrefix {
    std::uint64_t held = 0;
    std::uint64_t total = 0;
    std::string validator;
};

// fetch() for a large body: tries options.body_tries times with growing pauses when the
// body breaks (or a later try cannot connect), then fails with the body error text. The
// head returned is the one that started the body. With `prefix` (held by the sink, within
// the total), the first try already asks for the rest; its on_head is then not called
// unless the server starts the body over.
Result<ResponseHead> fetch_resuming(std::string_view url, ResumingSink& sink, const FetchOptions& options = {},
                                    const std::optional<BodyPrefix>& prefix = std::nullopt);

// The validator If-Range may carry for a response: its strong ETag, else its
// Last-Modified; empty when it has neither (a weak ETag cannot be used with ranges).
std::string range_validator(const ResponseHead& head);

struct Document {
    ResponseHead head;
    std::string body;  // raw bytes
};

// Collects a whole body, refusing one larger than `max_bytes` with its own error text.
Result<Document> fetch_document(std::string_view url, const FetchOptions& options = {},
                                std::uint64_t max_bytes = settings::max_document_bytes);

}  // namespace velmora::net
