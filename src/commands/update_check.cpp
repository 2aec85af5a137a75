// check_for_update: the offered version (from the fetched document) against the installed
// one (the install folder's .version stamp), both trimmed and compared byte for byte.

#include "commands/commands.hpp"
#include "commands/single_name.hpp"
#include "commands/strict_json.hpp"
#include "core/text.hpp"
#include "net/fetch.hpp"
#include "platform/paths.hpp"
#include "platform/read_file.hpp"

namespace velmora::commands {
namespace {

constexpr std::string_view fallback_version = "0.0.0";

std::string installed_version(const Context& ctx, std::string_view install_dir) {
    if (!is_single_name(install_dir)) return std::string(fallback_version);
    // Unreadable for any reason (missing, refused, a folder) counts as no stamp.
    const auto stamp =
        platform::read_small_file(ctx.install_root + std::string(install_dir) + platform::path_separator + ".version");
    if (!stamp || !is_valid_utf8(*stamp)) return std::string(fallback_version);
    return std::string(trim_unicode_whitespace(*stamp));
}

}  // namespace

Result<std::string> check_for_update(const Context& ctx, std::string_view install_dir, std::string_view update_url) {
    // Fetch and parse first: a failing fetch fails the command even without a stamp.
    auto fetched = net::fetch_document(update_url, ctx.fetch);
    if (!fetched) return fetched.error();
    auto member = strict_json_top_level_string(fetched->body, "version");
    if (!member) return fail("error decoding response body");

    const std::string offered =
        *member ? std::string(trim_unicode_whitespace(**member)) : std::string(fallback_version);
    if (installed_version(ctx, install_dir) == offered) return std::string("up-to-date");
    return offered;
}

}  // namespace velmora::commands
