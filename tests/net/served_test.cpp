// The local test server itself: a server that cannot listen fails the test at once
// instead of leaving it waiting.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/served.hpp"

namespace {

// A server whose socket can never be set up, as when no port can be bound.
class Unusable : public httplib::Server {
public:
    bool is_valid() const override { return false; }
};

TEST(Served, AServerThatCannotBindFailsTheTestAtOnce) {
    velmora::test::Served<Unusable> server;
    EXPECT_NONFATAL_FAILURE(server.start(), "could not bind a port");
    EXPECT_EQ(server.port(), 0);
}

TEST(Served, AServerThatBindsAnswersOnItsPort) {
    velmora::test::Served<> server;
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    server.start();
    ASSERT_GT(server.port(), 0);
    httplib::Client client("127.0.0.1", server.port());
    const auto answer = client.Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "here");
}

}  // namespace
