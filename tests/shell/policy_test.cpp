/*
 * Pins down the shell's access rules: which URLs belong to the application, what its content
 * security policy says, and which window operations, labels and properties a page may use. The
 * functions are called directly, without a backend or a window. Accepted values are set beside
 * near misses, since the rules are lists of what is allowed and anything else has to be refused.
 */
#include <gtest/gtest.h>

#include "shell/policy.hpp"

namespace velmora::shell {
namespace {

TEST(IsAppUrl, AcceptsOnlyTheApplicationOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"velmora://app/index.html", true},
        {"velmora://app/", true},
        {"velmora://app/_app/x.js?v=1", true},
        {"velmora://app", false},
        {"velmora://app.evil.example/index.html", false},
        {"velmora://appx/index.html", false},
        {"velmora://app@evil/index.html", false},
        {"velmora://evil/app/index.html", false},
        {"https://app/index.html", false},
        {"http://127.0.0.1:8787/", false},
        {"about:blank", false},
        {"data:text/html,<p>", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(is_app_url(url), expected) << url;
    EXPECT_EQ(app_url("index.html"), "velmora://app/index.html");
    // A page name may come with or without its leading slash; the result has one slash after the
    // host either way.
    EXPECT_EQ(app_url("/splash.html"), "velmora://app/splash.html");
    EXPECT_TRUE(is_app_url(app_url("index.html")));
}

TEST(ContentSecurityPolicy, AllowsScriptsFromTheAppAndTheirHashesOnly) {
    // The first argument ends up in script-src and the second in style-src-elem, each a list of
    // quoted hashes separated by blanks.
    const std::string policy = content_security_policy("'sha256-a=' 'sha256-b='", "'sha256-c='");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    // The closing `;` makes the match cover the whole directive, so an extra source at its end
    // fails the test.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-a=' 'sha256-b=';"), std::string::npos);
    EXPECT_NE(policy.find("style-src-elem 'self' 'sha256-c=';"), std::string::npos);
    EXPECT_NE(policy.find("img-src 'self' data: http: https:;"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos);
    EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    // The one 'unsafe-inline' is for style attributes.
    const auto inline_at = policy.find("'unsafe-inline'");
    ASSERT_NE(inline_at, std::string::npos);
    // rfind gives the last style-src-attr that starts at or before inline_at; it has to sit right
    // in front of the value.
    EXPECT_EQ(policy.rfind("style-src-attr", inline_at), inline_at - std::string("style-src-attr ").size());
    EXPECT_EQ(policy.find("'unsafe-inline'", inline_at + 1), std::string::npos);
}

TEST(WindowCapabilities, AllowExactlyTheActingAndReadingOperations) {
    for (const char* op : {"list", "show", "close", "minimize", "setFocus", "startDragging", "toggleMaximize", "get"}) {
        EXPECT_TRUE(allowed_window_op(op)) << op;
    }
    // Names match exactly: `Show` differs by case and `show ` by one blank. `maximize` is refused
    // although `toggleMaximize` is allowed.
    for (const char* op : {"hide", "maximize", "unmaximize", "setSize", "setPosition", "setTitle", "create",
                           "setAlwaysOnTop", "Show", "show ", ""}) {
        auto refused = allowed_window_op(op);
        ASSERT_FALSE(refused) << op;
        EXPECT_EQ(refused.error().text, "window operation `" + std::string(op) + "` is not allowed");
    }
    EXPECT_TRUE(allowed_window_label("main"));
    EXPECT_TRUE(allowed_window_label("splashscreen"));
    for (const char* label : {"Main", "splash", "", "devtools"}) EXPECT_FALSE(allowed_window_label(label)) << label;
    const std::pair<const char*, WindowProperty> readable[] = {
        {"title", WindowProperty::title},
        {"isVisible", WindowProperty::is_visible},
        {"innerSize", WindowProperty::inner_size},
        {"outerPosition", WindowProperty::outer_position},
        {"scaleFactor", WindowProperty::scale_factor},
        {"isMinimized", WindowProperty::is_minimized},
        {"isAlwaysOnTop", WindowProperty::is_always_on_top},
    };
    for (const auto& [property, expected] : readable) {
        auto allowed = allowed_window_property(property);
        ASSERT_TRUE(allowed) << property;
        EXPECT_EQ(*allowed, expected) << property;
    }
    // Each property has one page name.
    for (std::size_t i = 0; i < window_properties.size(); ++i) {
        // Starting j at i + 1 compares each pair once and no entry with itself.
        for (std::size_t j = i + 1; j < window_properties.size(); ++j) {
            EXPECT_NE(window_properties[i].name, window_properties[j].name);
            EXPECT_NE(window_properties[i].property, window_properties[j].property);
        }
    }
    for (const char* property : {"url", "html", "", "IsVisible"})
        EXPECT_FALSE(allowed_window_property(property)) << property;
}

}  // namespace
}  // namespace velmora::shell
