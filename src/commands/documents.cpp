/*
 * Fetches a document and answers its body as text, decoded with the help of its content type; a
 * failed fetch passes its error on. Both commands share this path and differ only in where the
 * address comes from.
 */
#include "commands/commands.hpp"
#include "net/encoding.hpp"

namespace velmora::commands {
namespace {

Result<std::string> fetch_text(const Context& ctx, std::string_view url) {
    auto document = net::fetch_document(url, ctx.fetch);
    if (!document) return document.error();
    return net::decode_text(document->body, document->head.content_type);
}

}  // namespace

Result<std::string> get_games_list(const Context& ctx) { return fetch_text(ctx, ctx.studio_origin + "/games.json"); }

Result<std::string> get_version_json(const Context& ctx, std::string_view url) { return fetch_text(ctx, url); }

}  // namespace velmora::commands
