#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace velmora::shell {
namespace {

// A small site built in memory the way the packer builds the real one.
class Site {
public:
    void add(std::string path, const std::string& body, std::string scripts = {}) {
        uLongf size = compressBound(static_cast<uLong>(body.size()));
        std::string packed(size, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uLong>(body.size()), 9),
                  Z_OK);
        packed.resize(size);
        strings_.push_back(std::move(path));
        const std::string& stored_path = strings_.back();
        strings_.push_back(std::move(packed));
        const std::string& stored_blob = strings_.back();
        strings_.push_back(std::move(scripts));
        const std::string& stored_scripts = strings_.back();
        table_.push_back({stored_path,
                          reinterpret_cast<const unsigned char*>(stored_blob.data()),
                          stored_blob.size(),
                          body.size(),
                          stored_scripts,
                          {}});
    }
    std::span<const EmbeddedAsset> table() const { return table_; }

private:
    std::deque<std::string> strings_;
    std::vector<EmbeddedAsset> table_;
};

TEST(Respond, ServesFilesByPathWithTypeAndFallsBackToTheNotFoundPage) {
    Site site;
    site.add("/index.html", "<p>library</p>", "'sha256-abc='");
    site.add("/splash.html", "<p>splash</p>");
    site.add("/404.html", "<p>missing</p>");
    site.add("/about.html", "<p>about</p>");
    site.add("/docs/index.html", "<p>docs</p>");
    site.add("/_app/immutable/app 1.js", "export {}");
    site.add("/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));

    struct Case {
        std::string request;
        int status;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/", 200, "<p>library</p>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<p>library</p>", "text/html; charset=utf-8"},
        {"/splash.html", 200, "<p>splash</p>", "text/html; charset=utf-8"},
        {"/about", 200, "<p>about</p>", "text/html; charset=utf-8"},
        {"/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8"},
        {"/docs", 200, "<p>docs</p>", "text/html; charset=utf-8"},
        {"/_app/immutable/app%201.js", 200, "export {}", "text/javascript; charset=utf-8"},
        {"/logo.png", 200, std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
        {"/Index.html", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"/nothing.js", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"/../index.html", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"/index.html%00", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"/bad%zzescape", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"/truncated%2", 404, "<p>missing</p>", "text/html; charset=utf-8"},
        {"", 404, "<p>missing</p>", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        auto response = respond(site.table(), c.request);
        ASSERT_TRUE(response) << c.request << ": " << response.error().text;
        EXPECT_EQ(response->status, c.status) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
        EXPECT_EQ(response->content_type, c.type) << c.request;
    }

    auto page = respond(site.table(), "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->content_security_policy.find("script-src 'self' 'sha256-abc='"), std::string::npos)
        << page->content_security_policy;
    auto script = respond(site.table(), "/_app/immutable/app%201.js");
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->content_security_policy.empty());
}

TEST(Respond, AnswersPlainNotFoundWithoutANotFoundPage) {
    Site site;
    site.add("/index.html", "<p>library</p>");
    auto response = respond(site.table(), "/missing");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "Not found");
}

TEST(Unpack, RefusesADamagedBlob) {
    const unsigned char garbage[] = {1, 2, 3, 4, 5};
    const EmbeddedAsset asset{"/x.js", garbage, sizeof garbage, 40, {}, {}};
    auto body = unpack(asset);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "embedded file /x.js is damaged");
}

TEST(MimeTypeFor, KnowsTheExportsFileKinds) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.MJS", "text/javascript; charset=utf-8"},
        {"/a.svg", "image/svg+xml"},
        {"/a.woff2", "font/woff2"},
        {"/a.json", "application/json"},
        {"/a.webp", "image/webp"},
        {"/x.d/file", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(EmbeddedAssets, HoldTheThreePagesAndEveryFileUnpacks) {
    const auto table = embedded_assets();
    for (const char* page : {"/index.html", "/splash.html", "/404.html"}) {
        EXPECT_NE(find_asset(table, page), nullptr) << page;
    }
    for (const EmbeddedAsset& asset : table) {
        auto body = unpack(asset);
        ASSERT_TRUE(body) << asset.path;
        EXPECT_EQ(body->size(), asset.raw_size) << asset.path;
    }
    EXPECT_EQ(icon_assets().size(), 8u);  // 16, 22, 24, 32, 48, 64, 128 and 256 pixels
}

}  // namespace
}  // namespace velmora::shell
