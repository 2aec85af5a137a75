// The page's files compiled into the program, and how a request path of the application
// origin maps onto them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

struct EmbeddedAsset {
    std::string_view path;      // absolute within the site: "/index.html"
    const unsigned char* data;  // zlib stream
    std::size_t size;
    std::size_t raw_size;
    std::string_view script_hashes;  // CSP sources of the file's inline scripts ('sha256-...'), HTML only
    std::string_view style_hashes;   // likewise for inline <style> blocks
};

// The page's files; generated at build time.
std::span<const EmbeddedAsset> embedded_assets();
// The program's icon in its PNG sizes ("/16.png" ... "/256.png"); generated at build time.
std::span<const EmbeddedAsset> icon_assets();

// A response to one request of the application origin.
struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string content_security_policy;  // empty for non-HTML files
};

std::string_view mime_type_for(std::string_view path);

// The file at `path` exactly, or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The decompressed bytes of `asset`.
Result<std::string> unpack(const EmbeddedAsset& asset);

// Answers a request for `request_path` (the URI's path, percent-encoded): "/" and folder
// paths serve their index.html, "/name" also finds "/name.html" (pre-rendered routes);
// anything else serves "/404.html" with status 404.
Result<Response> respond(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace velmora::shell
