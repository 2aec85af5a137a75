// The remote fetch: the one way the native side reaches the network.
// A fresh libcurl handle per call; GET with Accept "*/*" only; redirects followed (10 at
// most); proxies from the environment; certificates checked against the system store;
// the status code never examined. Error texts are the kind text, with
// " for url (" + serialized address + ")" where the failure concerns a known address.
#pragma once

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
};

// The head of the final response (after redirects).
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // the declared length, when declared
    std::string content_type;                     // the Content-Type header, raw; empty when absent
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
};

// Streams the response for `url` into `sink`. Returns the final head on success.
Result<ResponseHead> fetch(std::string_view url, BodySink& sink, const FetchOptions& options = {});

struct Document {
    ResponseHead head;
    std::string body;  // raw bytes
};

// Collects a whole body, refusing one larger than `max_bytes` with its own error text.
Result<Document> fetch_document(std::string_view url, const FetchOptions& options = {},
                                std::uint64_t max_bytes = settings::max_document_bytes);

}  // namespace velmora::net
