#include "net/url.hpp"

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

struct Case {
    std::string input;
    std::string base;      // empty: no base
    std::string expected;  // empty: the parse fails
};

TEST(Url, ParsesAndSerializesLikeBrowsers) {
    const std::vector<Case> cases = {
        // scheme, slashes, case, default ports
        {"https:example.org", "", "https://example.org/"},
        {"https://////example.com///", "", "https://example.com///"},
        {"HTTPS://EXAMPLE.com:443/A", "", "https://example.com/A"},
        {"http://example.com:80", "", "http://example.com/"},
        {"http://example.com:0080/", "", "http://example.com/"},
        {"http://example.com:8080/", "", "http://example.com:8080/"},
        {"wss://example.com:443/", "", "wss://example.com/"},
        {"FTP://Example.COM", "", "ftp://example.com/"},
        {"http:/example.com/", "", "http://example.com/"},
        {"  http://example.com/\t\n  ", "", "http://example.com/"},
        {"ht\ttp://exa\nmple.com/p\rath", "", "http://example.com/path"},
        {"http://example.com:65536/", "", ""},
        {"https://example.com:demo", "", ""},
        {"http://", "", ""},
        {"example", "", ""},
        {"abc", "", ""},
        // credentials
        {"https://user:password@example.org/", "", "https://user:password@example.org/"},
        {"http://@www.example.com", "", "http://www.example.com/"},
        {"http://a:@b/", "", "http://a@b/"},
        {"http://a@b@c/", "", "http://a%40b@c/"},
        {"http://us er:p;ss@host/", "", "http://us%20er:p%3Bss@host/"},
        {"http://user@/", "", ""},
        // paths and dot segments
        {"https://example.com/././foo", "", "https://example.com/foo"},
        {"https://example.com/../x", "", "https://example.com/x"},
        {"http://example.com/a/b/../c/./d", "", "http://example.com/a/c/d"},
        {"http://example.com/a/b/..", "", "http://example.com/a/"},
        {"http://example.com/%2e%2E/x/%2e", "", "http://example.com/x/"},
        {"http://example.com\\a\\b", "", "http://example.com/a/b"},
        {"https://example.org//", "", "https://example.org//"},
        {"https://example.org/foo bar", "", "https://example.org/foo%20bar"},
        {"https://example.com/[]?[]#[]", "", "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", "", "https://example/%?%#%"},
        {"https://example/%25%?%25%#%25%", "", "https://example/%25%?%25%#%25%"},
        {"http://example.com/\"<>`{}|^é", "", "http://example.com/%22%3C%3E%60%7B%7D|^%C3%A9"},
        // query and fragment encoding, special and not
        {"http://example.com?x y", "", "http://example.com/?x%20y"},
        {"http://x/?'\"", "", "http://x/?%27%22"},
        {"foo://x/?'", "", "foo://x/?'"},
        {"http://x/#a b`<\"", "", "http://x/#a%20b%60%3C%22"},
        {"http://x/?#", "", "http://x/?#"},
        // hosts: percent-decoding, IDNA, forbidden code points
        {"http://%41.com", "", "http://a.com/"},
        {"https://faß.ExAmPlE/", "", "https://xn--fa-hia.example/"},
        {"https://münchen.de/", "", "https://xn--mnchen-3ya.de/"},
        {"https://xn--mnchen-3ya.de/", "", "https://xn--mnchen-3ya.de/"},
        {"https://ＥＸＡＭＰＬＥ.com/", "", "https://example.com/"},
        {"http://example.com./", "", "http://example.com./"},
        {"http://a-.b/", "", "http://a-.b/"},
        {"https://ex ample.org/", "", ""},
        {"http://a%2Fb/", "", ""},
        {"http://a<b/", "", ""},
        {"http://xn--a/", "", ""},
        // IPv4 forms
        {"http://0x7f.1/", "", "http://127.0.0.1/"},
        {"http://2130706433/", "", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "", "http://127.0.0.1/"},
        {"http://127.0.0.1./", "", "http://127.0.0.1/"},
        {"http://192.168.0.257/", "", ""},
        {"http://1.2.3.4.5/", "", ""},
        {"http://foo.09/", "", ""},
        {"http://4294967296/", "", ""},
        {"http://foo.0x/", "", ""},
        // IPv6
        {"http://[2001:db8:0:0:0:0:0:1]/", "", "http://[2001:db8::1]/"},
        {"http://[0:0:0:0:0:0:0:0]", "", "http://[::]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]/", "", "http://[1::2:0:0:3:4]/"},
        {"http://[1:0:2:3:4:5:6:7]/", "", "http://[1:0:2:3:4:5:6:7]/"},
        {"http://[::ffff:192.168.0.1]:8080/", "", "http://[::ffff:c0a8:1]:8080/"},
        {"http://[::1:2::3]/", "", ""},
        {"http://[www.example.com]/", "", ""},
        {"http://[::1/", "", ""},
        // non-special and opaque URLs
        {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com"},
        {"sc://ñ/x", "", "sc://%C3%B1/x"},
        {"sc://Host:99/", "", "sc://Host:99/"},
        {"non-special:/.//p", "", "non-special:/.//p"},
        {"non-special:/a/../..//p", "", "non-special:/.//p"},
        {"data:text/plain,a b", "", "data:text/plain,a b"},
        // file URLs
        {"file:///C|/demo", "", "file:///C:/demo"},
        {"file://loc%61lhost/", "", "file:///"},
        {"file://Server/share", "", "file://server/share"},
        {"file:c:\\x\\y", "", "file:///c:/x/y"},
        // relative references
        {"hello:world", "https://example.com/", "hello:world"},
        {"https:example.org", "https://example.com/", "https://example.com/example.org"},
        {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"},
        {"example", "https://example.com/demo", "https://example.com/example"},
        {"..", "file:///C:/demo", "file:///C:/"},
        {"?q", "http://a/b?c#d", "http://a/b?q"},
        {"#f", "http://a/b?c#d", "http://a/b?c#f"},
        {"", "http://a/b?c#d", "http://a/b?c"},
        {"//other/x", "https://a/b", "https://other/x"},
        {"/x/y", "https://u:p@a:8443/b", "https://u:p@a:8443/x/y"},
        {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/d;p?q", "http://a/b/c/y"},
        {"#frag", "mailto:x", "mailto:x#frag"},
        {"x", "mailto:x", ""},
    };
    for (const auto& c : cases) {
        std::optional<Url> base;
        if (!c.base.empty()) {
            auto parsed = parse_url(c.base);
            ASSERT_TRUE(parsed) << "base " << c.base;
            base = *parsed;
        }
        auto url = parse_url(c.input, base ? &*base : nullptr);
        if (c.expected.empty()) {
            EXPECT_FALSE(url) << "input " << c.input << " gave " << (url ? url->serialize() : "");
        } else {
            ASSERT_TRUE(url) << "input " << c.input;
            EXPECT_EQ(url->serialize(), c.expected) << "input " << c.input;
            // Serialization is a fixed point of parsing.
            auto again = parse_url(url->serialize());
            ASSERT_TRUE(again) << c.expected;
            EXPECT_EQ(again->serialize(), c.expected);
        }
    }
}

TEST(Url, ExposesWhatTheFetchNeeds) {
    auto url = parse_url("https://User:Pw@[::1]:8443/p?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host_name(), "::1");
    EXPECT_EQ(url->effective_port(), 8443);
    EXPECT_EQ(url->serialize(false), "https://User:Pw@[::1]:8443/p?q");
    auto plain = parse_url("http://example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->effective_port(), 80);
    EXPECT_FALSE(plain->port);
}

TEST(Url, ReadsIpAddressText) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(parse_ip_address("127.1"), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(parse_ip_address("10.0.0.255"), (Bytes{10, 0, 0, 255}));
    EXPECT_EQ(parse_ip_address("::1"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(parse_ip_address("example.com"));
    EXPECT_FALSE(parse_ip_address("256.0.0.1"));
    EXPECT_FALSE(parse_ip_address(""));
}

}  // namespace
}  // namespace velmora::net
