#include "shell/assets.hpp"

#include <zlib.h>

#include <array>
#include <utility>

#include "shell/policy.hpp"

namespace velmora::shell {
namespace {

std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

bool equals_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a URI path; a malformed escape finds no file.
Result<std::string> decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return fail("malformed path");
        const int high = hex_value(path[i + 1]);
        const int low = hex_value(path[i + 2]);
        if (high < 0 || low < 0) return fail("malformed path");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

Result<Response> file_response(const EmbeddedAsset& asset, int status) {
    auto body = unpack(asset);
    if (!body) return body.error();
    Response response;
    response.status = status;
    response.content_type = std::string(mime_type_for(asset.path));
    response.body = std::move(*body);
    if (extension_of(asset.path) == "html") {
        response.content_security_policy = content_security_policy(asset.script_hashes, asset.style_hashes);
    }
    return response;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
    }};
    const std::string_view ext = extension_of(path);
    for (const auto& [known, type] : types) {
        if (equals_folded(ext, known)) return type;
    }
    return "application/octet-stream";
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    for (const EmbeddedAsset& asset : table) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

Result<std::string> unpack(const EmbeddedAsset& asset) {
    std::string out(asset.raw_size, '\0');
    uLongf size = static_cast<uLongf>(asset.raw_size);
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, asset.data, static_cast<uLong>(asset.size));
    if (rc != Z_OK || size != asset.raw_size) return fail("embedded file " + std::string(asset.path) + " is damaged");
    return out;
}

Result<Response> respond(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    auto decoded = decode_path(request_path);
    if (decoded && !decoded->empty() && decoded->front() == '/') {
        std::string path = std::move(*decoded);
        // Lookups are exact, so "..", NUL and the like simply find nothing.
        {
            if (path.back() == '/') path += "index.html";
            if (const EmbeddedAsset* asset = find_asset(table, path)) return file_response(*asset, 200);
            if (extension_of(path).empty()) {
                for (const char* suffix : {".html", "/index.html"}) {
                    if (const EmbeddedAsset* asset = find_asset(table, path + suffix))
                        return file_response(*asset, 200);
                }
            }
        }
    }
    if (const EmbeddedAsset* missing = find_asset(table, "/404.html")) return file_response(*missing, 404);
    Response response;
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "Not found";
    return response;
}

}  // namespace velmora::shell
