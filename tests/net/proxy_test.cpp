#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/fetch.hpp"
#include "net/servers.hpp"

namespace velmora::net {
namespace {

Url url_of(const std::string& text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : Url{};
}

TEST(Proxy, NoProxyEntries) {
    struct Case {
        std::string no_proxy;
        std::string url;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"*", "https://anything.example/", true},
        {"example.com", "http://example.com/", true},
        {"example.com", "http://www.EXAMPLE.com/", true},
        {"example.com", "http://notexample.com/", false},
        {".example.com", "http://example.com/", true},
        {".example.com", "http://a.b.example.com/", true},
        {"*.example.com", "http://a.example.com/", true},
        {"example.com.", "http://example.com/", true},
        {"other.org, example.com", "http://example.com/", true},
        {" other.org ,,example.com ", "http://example.com/x", true},
        {"other.org", "http://example.com/", false},
        {"", "http://example.com/", false},
        {"example.com:8080", "http://example.com:8080/", true},
        {"example.com:8080", "http://example.com/", false},
        {"example.com:443", "https://example.com/", true},
        {"127.0.0.1", "http://127.0.0.1:9999/", true},
        {"127.0.0.1", "http://127.0.0.2/", false},
        {"127.0.0.1", "http://2130706433/", true},
        {"10.0.0.0/8", "http://10.20.30.40/", true},
        {"10.0.0.0/8", "http://11.0.0.1/", false},
        {"192.168.1.0/23", "http://192.168.0.9/", true},
        {"192.168.1.0/24", "http://192.168.0.9/", false},
        {"10.0.0.0/8", "http://ten.example/", false},
        {"::1", "http://[::1]:8080/", true},
        {"[::1]:8080", "http://[::1]:8080/", true},
        {"[::1]:8080", "http://[::1]:8081/", false},
        {"fd00::/8", "http://[fd12::5]/", true},
        {"localhost", "http://localhost:3000/", true},
        {"localhost", "http://127.0.0.1/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypasses_proxy(c.no_proxy, url_of(c.url)), c.direct) << c.no_proxy << " / " << c.url;
}

TEST(Proxy, EnvironmentWinsAndLowerCaseComesFirst) {
    using Env = std::map<std::string, std::string>;
    static Env env;
    const GetEnv lookup = [](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    struct Case {
        Env variables;
        std::optional<platform::SystemProxySettings> system;
        std::string http_url_proxy;
        std::string https_url_proxy;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, "", ""},
        {{{"HTTP_PROXY", "upper:1"}}, std::nullopt, "http://upper:1", ""},
        {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:1"}}, std::nullopt, "http://lower:1", ""},
        {{{"http_proxy", " "}, {"HTTP_PROXY", "upper:1"}}, std::nullopt, "http://upper:1", ""},
        {{{"http_proxy", "\t lower:1\r\n"}}, std::nullopt, "http://lower:1", ""},  // a line end pasted in
        {{{"http_proxy", "\r\n"}, {"HTTP_PROXY", "upper:1"}}, std::nullopt, "http://upper:1", ""},
        {{{"HTTPS_PROXY", "https://secure:3"}}, std::nullopt, "", "https://secure:3"},
        {{{"ALL_PROXY", "socks5h://all:9"}}, std::nullopt, "socks5h://all:9", "socks5h://all:9"},
        {{{"all_proxy", "all:9"}, {"https_proxy", "s:3"}}, std::nullopt, "http://all:9", "http://s:3"},
        {{{"http_proxy", "p:1"}, {"NO_PROXY", "direct.example"}}, std::nullopt, "", ""},
        {{}, platform::SystemProxySettings{"sys:8080", ""}, "http://sys:8080", "http://sys:8080"},
        {{{"https_proxy", "env:3"}}, platform::SystemProxySettings{"sys:8080", ""}, "http://sys:8080", "http://env:3"},
        {{{"all_proxy", "env:9"}}, platform::SystemProxySettings{"sys:8080", ""}, "http://env:9", "http://env:9"},
        {{}, platform::SystemProxySettings{"sys:8080", "direct.example"}, "", ""},
        {{{"no_proxy", "other"}},
         platform::SystemProxySettings{"sys:8080", "direct.example"},
         "http://sys:8080",
         "http://sys:8080"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        env = cases[i].variables;
        const ProxySettings settings = resolve_proxy_settings(lookup, cases[i].system);
        EXPECT_EQ(proxy_for(url_of("http://direct.example/"), settings), cases[i].http_url_proxy);
        EXPECT_EQ(proxy_for(url_of("https://direct.example/"), settings), cases[i].https_url_proxy);
    }
}

// A forward proxy that answers itself and records the request targets it saw.
struct RecordingProxy {
    RecordingProxy() {
        server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            for (const auto& [name, value] : req.headers)
                if (name != "Host" && name != "Accept" && name.find("_ADDR") == std::string::npos &&
                    name.find("_PORT") == std::string::npos)
                    unexpected_headers.push_back(name + ": " + value);
            res.set_content("via proxy", "text/plain");
        });
        server.start();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return targets;
    }

    test::Served<> server;
    std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::string> unexpected_headers;  // beyond Host, Accept and httplib's own
};

TEST(Proxy, FetchGoesThroughTheConfiguredProxy) {
    RecordingProxy proxy;
    test::Served<> origin;
    origin->Get("/doc",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    origin->Get("/hop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "http://localhost.invalid:1/after-redirect");
    });
    origin.start();
    const std::string origin_port = std::to_string(origin.port());
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.server.port());
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test::closed_port());

    struct Case {
        std::optional<std::string> http_proxy_lower, http_proxy_upper, no_proxy;
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {std::nullopt, proxy_address, std::nullopt, "/doc", "via proxy"},
        {proxy_address, dead_proxy, std::nullopt, "/doc", "via proxy"},
        {proxy_address, std::nullopt, "127.0.0.1", "/doc", "direct"},
        {proxy_address, std::nullopt, "127.0.0.1:" + origin_port, "/doc", "direct"},
        {proxy_address, std::nullopt, "127.0.0.1:1", "/doc", "via proxy"},
        // The origin is reached directly; the host it redirects to goes through the proxy.
        {proxy_address, std::nullopt, "127.0.0.1", "/hop", "via proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " no_proxy=" + c.no_proxy.value_or("-"));
        test::EnvOverride env({{"http_proxy", c.http_proxy_lower},
                               {"HTTP_PROXY", c.http_proxy_upper},
                               {"no_proxy", c.no_proxy},
                               {"NO_PROXY", std::nullopt},
                               {"all_proxy", std::nullopt},
                               {"ALL_PROXY", std::nullopt}});
        auto document = fetch_document(origin.url(c.path));
        ASSERT_TRUE(document) << document.error().text;
        EXPECT_EQ(document->body, c.body);
    }
    EXPECT_EQ(proxy.seen(), (std::vector<std::string>{origin.url("/doc"), origin.url("/doc"), origin.url("/doc"),
                                                      "http://localhost.invalid:1/after-redirect"}));
    EXPECT_EQ(proxy.unexpected_headers, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::net
