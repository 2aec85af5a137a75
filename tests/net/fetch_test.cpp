/*
 * Runs fetch and fetch_document against servers on the local machine and compares results and
 * error texts exactly. Well-formed answers come from an httplib server with routes, while broken,
 * stalled or endless ones are written byte by byte by a raw server. A recording sink shows in
 * which order the head and the body arrive and can refuse the body. Routes are registered before a
 * server starts, and the timeouts are short because several tests wait for them to run out.
 */
#include "net/fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "net/servers.hpp"

namespace velmora::net {
namespace {

using test::RawServer;
using test::Served;

// Records the order of calls, so tests can check the head comes once and first.
class RecordingSink final : public BodySink {
public:
    Result<void> on_head(const ResponseHead& received) override {
        events.push_back("head " + std::to_string(received.status));
        head = received;
        return {};
    }
    Result<void> on_body(std::span<const std::byte> piece) override {
        // Pieces that follow each other count as one event, so the expected list does not depend
        // on how the transfer was cut up. A second head, or a head after the body, would still
        // show.
        if (events.empty() || events.back() != "body") events.emplace_back("body");
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        // The piece is stored before the refusal, so body holds everything received up to and
        // including the piece that was refused.
        if (fail_after && body.size() >= *fail_after) return fail("sink refused the body");
        return {};
    }

    std::vector<std::string> events;
    ResponseHead head;
    std::string body;
    // Number of body bytes at which on_body starts to fail; unset means it accepts everything.
    std::optional<std::size_t> fail_after;
};

// Servers that fall silent on purpose are given up after two seconds, so each such case costs
// about that long.
FetchOptions quick_options() {
    FetchOptions options;
    options.connect_timeout_seconds = 5;
    options.head_timeout_seconds = 2;
    options.stall_timeout_seconds = 2;
    return options;
}

// Success gives a fixed text instead of an empty one, so a call that should have failed shows up
// plainly in the comparison.
std::string error_of(std::string_view url, const FetchOptions& options = quick_options()) {
    auto result = fetch_document(url, options);
    return result ? "(no error)" : result.error().text;
}

TEST(Fetch, SendsOnlyTheAcceptHeader) {
    RawServer server([](int fd, const std::string&) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    auto document = fetch_document(server.url("/a%20b?q=1#frag"), quick_options());
    ASSERT_TRUE(document) << document.error().text;
    EXPECT_EQ(document->body, "ok");
    // The whole request is compared, so one extra header such as a User-Agent fails the test. The
    // fragment must be gone, while %20 and the query go out as written.
    const std::string expected =
        "GET /a%20b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n";
    // Stops the test before the next line would index an empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
}

TEST(Fetch, AnyStatusIsAResponseAndTheHeadComesOnceBeforeTheBody) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/ok", 200, "hello"},    {"/missing", 404, "<html>not here</html>"},
        {"/broken", 500, "oops"}, {"/empty", 200, ""},
        {"/nothing", 204, ""},
    };
    Served server;
    for (const auto& c : cases)
        server->Get(c.path, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // A 204 response has no body, so it gets no content here, and the content headers are
            // not checked for it below.
            if (c.status != 204) res.set_content(c.body, "text/html; charset=utf-8");
        });
    server.start();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingSink sink;
        auto head = fetch(server.url(c.path), sink, quick_options());
        ASSERT_TRUE(head) << head.error().text;
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(sink.body, c.body);
        std::vector<std::string> expected = {"head " + std::to_string(c.status)};
        // An empty body must not reach on_body at all, since even an empty piece would add an
        // event.
        if (!c.body.empty()) expected.emplace_back("body");
        EXPECT_EQ(sink.events, expected);
        if (c.status != 204) {
            EXPECT_EQ(sink.head.content_type, "text/html; charset=utf-8");
            EXPECT_EQ(sink.head.content_length, c.body.size());
        }
    }
}

TEST(Fetch, RefusesAddressesItCannotRequest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "builder error"},
        {"", "builder error"},
        {"http://", "builder error"},
        {"http://exa mple.com/", "builder error"},
        {"ftp://example.com", "builder error for url (ftp://example.com/)"},
        {"FILE:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
        {"foo://host/x", "builder error for url (foo://host/x)"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(error_of(url), expected) << url;
}

// /hop/N redirects to /hop/N-1 (with every redirect code, absolute and relative
// Locations); /hop/0 is the document.
TEST(Fetch, FollowsTenRedirectsButNotEleven) {
    Served server;
    // Atomic because the handler counts on a server thread while the test reads and resets it.
    std::atomic<int> requests{0};
    server->Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("arrived", "text/plain");
            return;
        }
        static const int codes[] = {301, 302, 303, 307, 308};
        // Going down from 10 to 1 uses each of the five codes twice. Odd steps send a relative
        // Location and even ones an absolute one.
        res.status = codes[n % 5];
        const std::string next = "/hop/" + std::to_string(n - 1);
        res.set_header("Location", n % 2 ? next : "http://127.0.0.1:" + std::to_string(server.port()) + next);
        res.set_content("moved", "text/plain");
    });
    server.start();

    RecordingSink sink;
    auto head = fetch(server.url("/hop/10"), sink, quick_options());
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(sink.body, "arrived");
    // The ten redirect answers had bodies too, but the sink must see only the final response.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"head 200", "body"}));

    // The error names the address the refused 11th redirect pointed to.
    requests = 0;
    EXPECT_EQ(error_of(server.url("/hop/11")), "error following redirect for url (" + server.url("/hop/0") + ")");
    // The requests are /hop/11 down to /hop/1. The last of them answers with the eleventh
    // redirect, so /hop/0 is named in the error but never requested.
    EXPECT_EQ(requests.load(), 11);
}

TEST(Fetch, RedirectEdgeCases) {
    const int dead_port = test::closed_port();
    Served server;
    server->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "ftp://files.example/x");
    });
    server->Get("/to-nowhere", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(dead_port) + "/gone");
    });
    server->Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_content("no location", "text/plain");
    });
    server->Get("/not-modified", [](const httplib::Request&, httplib::Response& res) {
        // Status 300 is not followed even with a Location, so the body of this answer is the
        // result.
        res.status = 300;
        res.set_header("Location", "/elsewhere");
        res.set_content("choices", "text/plain");
    });
    server.start();

    // The same scheme gives "builder error" when it is asked for directly; after a redirect the
    // error text is a different one.
    EXPECT_EQ(error_of(server.url("/to-ftp")), "error following redirect for url (ftp://files.example/x)");
    // A failure after a redirect names the address being requested at that moment.
    EXPECT_EQ(error_of(server.url("/to-nowhere")),
              "error sending request for url (http://127.0.0.1:" + std::to_string(dead_port) + "/gone)");
    // Without a Location, or with a status that is not a redirect, the response stands.
    for (const auto& [path, body] : {std::pair{"/no-location", "no location"}, std::pair{"/not-modified", "choices"}}) {
        auto document = fetch_document(server.url(path), quick_options());
        ASSERT_TRUE(document) << document.error().text;
        EXPECT_EQ(document->body, body);
    }
}

TEST(Fetch, FailuresBeforeTheHeadNameTheAddress) {
    // With the closed port, these are the ways to fail before a complete head: no connection, a
    // close without an answer, silence, and a head without its final blank line. The caller gets
    // the same text for all of them.
    RawServer hangs_up([](int, const std::string&) {});
    RawServer silent([](int fd, const std::string&) { test::wait_for_close(fd); });
    RawServer half_head([](int fd, const std::string&) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
        test::wait_for_close(fd);
    });
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";

    for (const std::string& url : {dead, hangs_up.url("/a"), silent.url("/b"), half_head.url("/c")})
        EXPECT_EQ(error_of(url), "error sending request for url (" + url + ")");
}

TEST(Fetch, FailuresDuringTheBodyAreBodyErrors) {
    // The first server promises 100 bytes and sends 10. The second announces a chunk of hex 10,
    // which is 16 bytes, and sends 3. The third keeps the connection open, so only the stall
    // timeout ends it.
    RawServer cut_short([](int fd, const std::string&) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    RawServer cut_chunk([](int fd, const std::string&) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc");
    });
    RawServer stalls([](int fd, const std::string&) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        test::wait_for_close(fd);
    });
    for (RawServer* server : {&cut_short, &cut_chunk, &stalls}) {
        RecordingSink sink;
        auto head = fetch(server->url("/x"), sink, quick_options());
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().text, "request or response body error");
        // The sink had already received the head with status 200, so a sink must not take on_head
        // as a sign that the fetch will succeed.
        EXPECT_EQ(sink.events.front(), "head 200");
    }
}

TEST(Fetch, ASinkErrorAbortsTheTransferUnchanged) {
    Served server;
    server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    server.start();

    RecordingSink sink;
    // With a limit of one byte the first piece that has data is refused.
    sink.fail_after = 1;
    auto head = fetch(server.url("/big"), sink, quick_options());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text, "sink refused the body");
    // Less than the full 1 MiB arrived, so the transfer stopped early and was not merely reported
    // as failed at its end.
    EXPECT_LT(sink.body.size(), std::size_t{1} << 20);

    // The overrides are private, which is fine because fetch calls them through BodySink. Its two
    // errors differ, so the text shows which call decided the result.
    class RefusingHead final : public BodySink {
        Result<void> on_head(const ResponseHead&) override { return fail("no thanks"); }
        Result<void> on_body(std::span<const std::byte>) override { return fail("body after a refused head"); }
    } refusing;
    auto refused = fetch(server.url("/big"), refusing, quick_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no thanks");
}

TEST(Fetch, DocumentsAreBounded) {
    Served server;
    server->Get("/declared", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2000, 'd'), "text/plain");
    });
    server->Get("/streamed", [](const httplib::Request&, httplib::Response& res) {
        // Four pieces of 500 bytes make the same 2000 as the other route, but chunked, so the size
        // is not known from the head and has to be counted on the way.
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& out) {
            const std::string piece(500, 's');
            for (int i = 0; i < 4; ++i) out.write(piece.data(), piece.size());
            out.done();
            return true;
        });
    });
    server.start();

    for (const std::string path : {"/declared", "/streamed"}) {
        SCOPED_TRACE(path);
        // The limit is inclusive: 2000 bytes pass a limit of 2000 and fail one of 1999, with the
        // same message whether or not the length was declared.
        auto exact = fetch_document(server.url(path), quick_options(), 2000);
        ASSERT_TRUE(exact) << exact.error().text;
        EXPECT_EQ(exact->body.size(), 2000u);
        auto over = fetch_document(server.url(path), quick_options(), 1999);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().text, "response body too large: more than 1999 bytes");
    }
}

// Trailer lines after the last chunk count with the head against one bound: a server that
// never ends its trailer is cut off early with the body error, not left to fill memory.
TEST(Fetch, TrailersAreBoundedWithTheHead) {
    constexpr std::size_t endless = std::size_t{256} << 20;
    struct Case {
        std::size_t trailer_bytes;
        std::string error;
    };
    const Case cases[] = {{3 * 1024, ""}, {endless, "request or response body error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trailer_bytes);
        // Declared before the server whose handler uses it, so it is destroyed after the server.
        std::atomic<std::size_t> sent{0};
        RawServer server([&](int fd, const std::string&) {
            test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n");
            // Exactly 1024 bytes: 11 for the name and separator, 1011 for the value and 2 for the
            // line end. Three lines therefore make up the small case.
            const std::string line = "X-Trailer: " + std::string(1011, 't') + "\r\n";
            while (sent < c.trailer_bytes && test::send_all(fd, line)) sent += line.size();
            if (sent >= c.trailer_bytes) test::send_all(fd, "\r\n");
            test::wait_for_close(fd);
        });
        RecordingSink sink;
        FetchOptions options = quick_options();
        // A stall ends with the same error text, so a short timeout here could hide a missing
        // bound on trailers.
        options.stall_timeout_seconds = 60;  // trailers do not count as body data
        auto head = fetch(server.url("/t"), sink, options);
        EXPECT_EQ(sink.body, "hello");
        if (c.error.empty()) {
            EXPECT_TRUE(head) << head.error().text;
        } else {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().text, c.error);
            // The limit of 32 MiB is generous because the server also counts bytes that are still
            // in socket buffers.
            EXPECT_LT(sent.load(), endless / 8) << "the client read on";
        }
    }
}

// An option libcurl refuses must end the call: an over-long proxy address (libcurl takes
// at most 8 MB) must not quietly send the request without its proxy.
TEST(Fetch, RefusedOptionsFailClosed) {
    Served server;
    server->Get("/doc",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    server.start();
    // The upper-case spelling: libcurl's own fallback reads only the lower-case one for http,
    // so a refused proxy would mean a direct connection.
    test::EnvOverride env({{"http_proxy", std::nullopt},
                           {"HTTP_PROXY", "http://" + std::string(9'000'000, 'p') + ":8080"},
                           {"all_proxy", std::nullopt},
                           {"ALL_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt}});
    // A direct request would have succeeded and given "(no error)". Clearing no_proxy in both
    // spellings keeps an exemption in the surrounding environment from bypassing the proxy.
    EXPECT_EQ(error_of(server.url("/doc")), "error sending request for url (" + server.url("/doc") + ")");
}

TEST(Fetch, ConcurrentCallsUseSeparateConnections) {
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    bool met = false;
    std::set<int> client_ports;
    Served server;
    // Several workers are needed because a handler blocks until the other request arrives; a
    // single worker would never get to the second one.
    server->new_task_queue = [] { return new httplib::ThreadPool(4); };
    server->Get("/doc", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        client_ports.insert(req.remote_port);
        // Each answer waits for the other request, so both must be in flight together.
        if (++waiting == 2) met = true;
        arrived.notify_all();
        // The wait releases the mutex so that the other handler can get in, and the predicate lets
        // the second arrival pass at once. The time limit keeps a handler from blocking forever
        // when no second request comes.
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return met; });
        res.set_content("doc", "text/plain");
    });
    server.start();

    // The async policy forces a thread of its own. A deferred call would run only inside get, and
    // the first would then wait for a request that had not been started.
    auto first = std::async(std::launch::async, [&] { return fetch_document(server.url("/doc"), quick_options()); });
    auto second = std::async(std::launch::async, [&] { return fetch_document(server.url("/doc"), quick_options()); });
    for (auto* call : {&first, &second}) {
        auto result = call->get();
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->body, "doc");
    }
    EXPECT_TRUE(met);
    // Two client ports mean two connections.
    EXPECT_EQ(client_ports.size(), 2u);
}

}  // namespace
}  // namespace velmora::net
