#include "net/fetch.hpp"

#include "core/text.hpp"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/proxy.hpp"
#include "net/url.hpp"

namespace velmora::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_redirects = 10;
// Header and trailer lines of one response, together: libcurl keeps every line it is
// given, so a server that never ends its trailer would otherwise grow memory without end.
constexpr std::size_t max_header_bytes = std::size_t{256} << 10;

std::string for_url(std::string_view kind, const Url& url) {
    return std::string(kind) + " for url (" + url.serialize() + ")";
}

// A header's unsigned decimal number; nullopt for anything else, or one too long to fit.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoull(std::string(text));
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request (one hop of a redirect chain), shared with libcurl's callbacks.
struct Exchange {
    Exchange(BodySink& s, const FetchOptions& o, const Url& u) : sink(s), options(o), url(u) {}

    BodySink& sink;
    const FetchOptions& options;
    const Url& url;

    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_done = false;
    std::size_t header_bytes = 0;
    std::optional<Url> redirect;
    std::optional<Error> sink_error;
    bool head_timed_out = false;
    bool stalled = false;
    ResponseHead head;
    Clock::time_point started = Clock::now();
    Clock::time_point last_data = started;

    const std::string* header(std::string_view name) const {
        const std::string* found = nullptr;
        for (const auto& [key, value] : headers)
            if (equals_ignoring_ascii_case(key, name)) found = &value;
        return found;
    }

    // At the end of a final (non-1xx) head: either a redirect to follow, or the response.
    bool finish_head() {
        if (is_redirect(status)) {
            if (const std::string* location = header("Location")) {
                if (auto target = parse_url(*location, &url)) {
                    redirect = std::move(*target);
                    return false;  // abandon this response; its body is of no use
                }
            }
        }
        head_done = true;
        last_data = Clock::now();
        head.status = status;
        if (const std::string* type = header("Content-Type")) head.content_type = *type;
        if (const std::string* range = header("Content-Range")) head.content_range = *range;
        if (const std::string* tag = header("ETag")) head.etag = *tag;
        if (const std::string* modified = header("Last-Modified")) head.last_modified = *modified;
        const std::string* length = header("Content-Length");
        if (length != nullptr && header("Transfer-Encoding") == nullptr) head.content_length = decimal(*length);
        if (auto accepted = sink.on_head(head); !accepted) {
            sink_error = accepted.error();
            return false;
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    exchange.header_bytes += n;
    if (exchange.header_bytes > max_header_bytes) return 0;  // the head or body error, by where it stopped
    if (exchange.head_done) return n;                        // trailers of a chunked body
    const std::string_view line = trim_http_whitespace(std::string_view(data, n));
    if (line.substr(0, 5) == "HTTP/") {
        // A new head begins (after a 1xx interim response, the final one follows).
        exchange.headers.clear();
        exchange.status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            const std::string_view code = line.substr(space + 1, 3);
            if (code.find_first_not_of("0123456789") == std::string_view::npos)
                exchange.status = std::stol(std::string(code));
        }
        return n;
    }
    if (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            exchange.headers.emplace_back(std::string(trim_http_whitespace(line.substr(0, colon))),
                                          std::string(trim_http_whitespace(line.substr(colon + 1))));
        return n;
    }
    if (exchange.status >= 100 && exchange.status < 200) return n;
    return exchange.finish_head() ? n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (n == 0) return 0;
    if (!exchange.head_done) return 0;
    exchange.last_data = Clock::now();
    auto accepted = exchange.sink.on_body(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n));
    if (accepted) accepted = exchange.sink.keep_going();
    if (!accepted) {
        exchange.sink_error = accepted.error();
        return 0;
    }
    return n;
}

// libcurl calls this at least once a second, also while nothing arrives: it enforces the
// wait for the head, then the stall limit while the body streams.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (auto going = exchange.sink.keep_going(); !going) {
        exchange.sink_error = going.error();
        return 1;
    }
    const auto now = Clock::now();
    if (!exchange.head_done) {
        if (now - exchange.started > std::chrono::seconds(exchange.options.head_timeout_seconds)) {
            exchange.head_timed_out = true;
            return 1;
        }
    } else if (now - exchange.last_data > std::chrono::seconds(exchange.options.stall_timeout_seconds)) {
        exchange.stalled = true;
        return 1;
    }
    return 0;
}

#ifndef _WIN32
// Adds the extra CA certificates to the store libcurl already filled from the system.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto& path = *static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, path.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
#endif

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sets libcurl options and remembers the first one refused: a request must never go out
// other than it was asked for (say, past its proxy because the proxy was refused).
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : curl_(curl) {}

    template <class Value>
    CurlOptions& set(CURLoption option, Value value) {
        if (refused_ == CURLE_OK) refused_ = curl_easy_setopt(curl_, option, value);
        return *this;
    }
    bool all_taken() const { return refused_ == CURLE_OK; }

private:
    CURL* curl_;
    CURLcode refused_ = CURLE_OK;
};

// The address as libcurl gets it: serialized, without fragment or credentials (the
// request carries no authentication).
std::string request_target(Url url) {
    url.username.clear();
    url.password.clear();
    return url.serialize(false);
}

}  // namespace

namespace {

// `range` is the text after "bytes=" (none when empty); `if_range` the If-Range validator.
Result<ResponseHead> perform(std::string_view address, BodySink& sink, const FetchOptions& options,
                             const std::string& range, const std::string& if_range = {}) {
    auto parsed = parse_url(address);
    if (!parsed) return fail("builder error");
    Url url = std::move(parsed).value();
    if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty())
        return fail(for_url("builder error", url));

    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return fail(for_url("error sending request", url));
    // Accept is the one header of our own; libcurl's obsolete Proxy-Connection header is
    // removed, from requests sent to a proxy and from CONNECT alike.
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Accept: */*"));
    if (headers && curl_slist_append(headers.get(), "Proxy-Connection:") == nullptr) headers.reset();
    if (headers && !if_range.empty() && curl_slist_append(headers.get(), ("If-Range: " + if_range).c_str()) == nullptr)
        headers.reset();
    std::unique_ptr<curl_slist, CurlDeleter> proxy_headers(curl_slist_append(nullptr, "Proxy-Connection:"));
    if (!headers || !proxy_headers) return fail(for_url("error sending request", url));
    CURL* curl = handle.get();
    const std::string extra_ca = settings::test_build ? options.extra_ca_file : std::string();

    CurlOptions setup(curl);
    setup.set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_HTTPHEADER, headers.get())
        .set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE))
        .set(CURLOPT_PROXYHEADER, proxy_headers.get())
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        // Redirects are followed here, so that each hop gets its own proxy decision.
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_PATH_AS_IS, 1L)
        .set(CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds)
        .set(CURLOPT_NOPROXY, "")
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, &on_progress);
#ifdef _WIN32
    // Schannel checks revocation and, unlike OpenSSL here, fails when no revocation
    // server answers; a certificate known to be revoked is still refused.
    setup.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    // Schannel has no store callback: the test CA is given as a file to verify against.
    if (!extra_ca.empty()) setup.set(CURLOPT_CAINFO, extra_ca.c_str());
#else
    if (!extra_ca.empty()) {
        setup.set(CURLOPT_CA_CACHE_TIMEOUT, 0L)
            .set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca)
            .set(CURLOPT_SSL_CTX_DATA, &extra_ca);
    }
#endif
    // libcurl sends "Range: bytes=" followed by this text, on every hop of a redirect.
    if (!range.empty()) setup.set(CURLOPT_RANGE, range.c_str());
    if (!setup.all_taken()) return fail(for_url("error sending request", url));

    const ProxySettings proxies = current_proxy_settings();
    for (int redirects = 0;;) {
        Exchange exchange(sink, options, url);
        const std::string target = request_target(url);
        const std::string proxy = proxy_for(url, proxies);
        CurlOptions hop(curl);
        hop.set(CURLOPT_URL, target.c_str())
            .set(CURLOPT_PROXY, proxy.c_str())
            .set(CURLOPT_HEADERDATA, &exchange)
            .set(CURLOPT_WRITEDATA, &exchange)
            .set(CURLOPT_XFERINFODATA, &exchange);
        if (!hop.all_taken()) return fail(for_url("error sending request", url));

        const CURLcode code = curl_easy_perform(curl);

        if (exchange.sink_error) return *exchange.sink_error;
        if (exchange.redirect) {
            Url next = std::move(*exchange.redirect);
            // The refused hop is named by the address it would have gone to.
            if (++redirects > max_redirects || (next.scheme != "http" && next.scheme != "https"))
                return fail(for_url("error following redirect", next));
            url = std::move(next);
            continue;
        }
        if (code == CURLE_OK && exchange.head_done) return exchange.head;
        if (exchange.head_done || exchange.stalled) return fail("request or response body error");
        return fail(for_url("error sending request", url));
    }
}

}  // namespace

Result<ResponseHead> fetch(std::string_view address, BodySink& sink, const FetchOptions& options) {
    return perform(address, sink, options, {});
}

Result<ResponseHead> fetch_range(std::string_view address, const ByteRange& range, BodySink& sink,
                                 const FetchOptions& options, const std::string& if_range) {
    const std::string text = range.suffix ? "-" + std::to_string(range.last)
                                          : std::to_string(range.first) + "-" + std::to_string(range.last);
    return perform(address, sink, options, text, if_range);
}

std::string range_validator(const ResponseHead& head) {
    if (!head.etag.empty() && head.etag.substr(0, 2) != "W/") return head.etag;
    return head.last_modified;
}

namespace {

constexpr std::string_view body_error_text = "request or response body error";

// One try of fetch_resuming, between libcurl and the caller's sink: it judges the answer
// to a resume request and keeps the count of body bytes the sink holds.
class ResumeTry final : public BodySink {
public:
    ResumeTry(ResumingSink& sink, std::uint64_t held, std::optional<std::uint64_t> total)
        : sink_(sink), held_(held), total_(total) {}

    Result<void> on_head(const ResponseHead& head) override {
        if (held_ > 0) {
            if (head.status == 206) {
                const auto range = parse_content_range(head.content_range);
                if (!range || !range->first || *range->first != held_ || range->total != total_) {
                    start_over_ = true;
                    return fail(std::string(body_error_text));
                }
                started_ = true;
                return sink_.on_try(held_);
            }
            // Anything but a 200 (the resource changed, or ranges unsupported) is a failed
            // try: a busy or failing server is asked again later, keeping what is held.
            if (head.status != 200) return fail(std::string(body_error_text));
            held_ = 0;
        }
        if (auto restarted = sink_.on_try(0); !restarted) return restarted;
        started_ = true;
        first_head_ = head;
        return sink_.on_head(head);
    }

    Result<void> on_body(std::span<const std::byte> piece) override {
        if (auto taken = sink_.on_body(piece); !taken) return taken;
        held_ += piece.size();
        return {};
    }

    Result<void> keep_going() override { return sink_.keep_going(); }

    std::uint64_t held() const { return held_; }
    bool started() const { return started_; }
    bool start_over() const { return start_over_; }
    const std::optional<ResponseHead>& first_head() const { return first_head_; }

private:
    ResumingSink& sink_;
    std::uint64_t held_;
    std::optional<std::uint64_t> total_;
    bool started_ = false;
    bool start_over_ = false;
    std::optional<ResponseHead> first_head_;  // set when this try started the body
};

}  // namespace

Result<ResponseHead> fetch_resuming(std::string_view address, ResumingSink& sink, const FetchOptions& options,
                                    const std::optional<BodyPrefix>& prefix) {
    std::optional<ResponseHead> head;  // the response that started the body
    std::uint64_t held = 0;
    bool received = false;  // a body started during this call
    if (prefix && prefix->held > 0 && prefix->held < prefix->total && !prefix->validator.empty()) {
        // What the earlier call's response said, as far as resuming needs it.
        head.emplace();
        head->status = 200;
        head->content_length = prefix->total;
        head->last_modified = prefix->validator;
        held = prefix->held;
    }
    const int tries = std::max(1, options.body_tries);
    for (int attempt = 1;; ++attempt) {
        // A try resumes when a validator vouches that the rest belongs to the bytes held.
        const std::string validator = head ? range_validator(*head) : std::string();
        const bool resume = held > 0 && !validator.empty() && head->content_length.has_value();
        ResumeTry current(sink, resume ? held : 0, head ? head->content_length : std::nullopt);
        auto result = resume ? perform(address, current, options, std::to_string(held) + "-", validator)
                             : perform(address, current, options, {});
        if (current.first_head()) head = current.first_head();
        if (current.started()) {
            held = current.held();
            received = true;
        }
        if (current.start_over()) held = 0;
        if (result) {
            // A whole body, or a resumed one that ran to the declared end.
            if (!resume || current.started()) return *head;
        } else {
            // The break, or (once a body had started) a server gone for a moment, is retried;
            // anything else, a sink's own refusal included, is the answer.
            const bool retried = result.error().text == body_error_text ||
                                 (received && result.error().text.starts_with("error sending"));
            if (!retried) return result.error();
        }
        if (attempt >= tries) return fail(std::string(body_error_text));
        const auto pause = options.first_retry_pause * (1LL << std::min(attempt - 1, 20));
        if (auto waited = sink.pause(std::chrono::duration_cast<std::chrono::milliseconds>(pause)); !waited)
            return waited.error();
    }
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim_http_whitespace(value);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size() || !equals_ignoring_ascii_case(value.substr(0, unit.size()), unit)) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto total = decimal(value.substr(slash + 1));
    if (!total) return std::nullopt;
    const std::string_view span = value.substr(0, slash);
    if (span == "*") return ContentRange{std::nullopt, std::nullopt, *total};
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = decimal(span.substr(0, dash));
    const auto last = decimal(span.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{first, last, *total};
}

std::string range_error_text(std::string_view address) {
    auto parsed = parse_url(address);
    if (!parsed) return "invalid range response";
    return for_url("invalid range response", *parsed);
}

namespace {

class Collector final : public BodySink {
public:
    explicit Collector(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

    Result<void> on_head(const ResponseHead& head) override {
        if (head.content_length && *head.content_length > max_bytes_) return too_large();
        if (head.content_length) body_.reserve(static_cast<std::size_t>(*head.content_length));
        return {};
    }

    Result<void> on_body(std::span<const std::byte> piece) override {
        if (piece.size() > max_bytes_ - body_.size()) return too_large();
        body_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    }

    std::string take() { return std::move(body_); }

private:
    Error too_large() const {
        return fail("response body too large: more than " + std::to_string(max_bytes_) + " bytes");
    }

    std::uint64_t max_bytes_;
    std::string body_;
};

}  // namespace

Result<Document> fetch_document(std::string_view url, const FetchOptions& options, std::uint64_t max_bytes) {
    Collector collector(max_bytes);
    auto head = fetch(url, collector, options);
    if (!head) return head.error();
    return Document{std::move(head).value(), collector.take()};
}

}  // namespace velmora::net
