/*
 * Builds page addresses and the content security policy, and checks operation, label and property
 * names against fixed lists. A name outside its list yields an error quoting it, so a new one
 * stays refused until it is added. The functions keep no state between calls.
 */
#include "shell/policy.hpp"

#include <array>
#include <utility>

namespace velmora::shell {

std::string app_url(std::string_view page) {
    std::string url(app_origin);
    // "index.html" gains a slash, "/splash.html" keeps its own, and an empty page gives the origin
    // plus a slash.
    if (page.empty() || page.front() != '/') url += '/';
    url += page;
    return url;
}

bool is_app_url(std::string_view url) {
    // Without the closing slash, a longer host that merely begins with the origin's text would
    // match too; the bare origin does not match.
    const std::string prefix = std::string(app_origin) + "/";
    return url.substr(0, prefix.size()) == prefix;
}

std::string content_security_policy(std::string_view script_hashes, std::string_view style_hashes) {
    std::string scripts = "'self'";
    // Hashes are inserted as given, so they must arrive quoted and separated by spaces; with none,
    // only 'self' remains.
    if (!script_hashes.empty()) scripts += " " + std::string(script_hashes);
    std::string styles = "'self'";
    if (!style_hashes.empty()) styles += " " + std::string(style_hashes);
    // Style attributes stay allowed: the page's framework writes them (layout wrappers,
    // progress widths) and they cannot run code. Style elements need a hash.
    return "default-src 'none'; script-src " + scripts + "; style-src " + styles + "; style-src-elem " + styles +
           "; style-src-attr 'unsafe-inline'" +
           "; img-src 'self' data: http: https:; font-src 'self' data:; connect-src 'self'; manifest-src 'self'"
           "; media-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'"
           "; base-uri 'self'; form-action 'none'";
}

Result<WindowOp> allowed_window_op(std::string_view op) {
    static constexpr std::array<std::pair<std::string_view, WindowOp>, 8> ops = {{
        {"list", WindowOp::list},
        {"show", WindowOp::show},
        {"close", WindowOp::close},
        {"minimize", WindowOp::minimize},
        {"setFocus", WindowOp::set_focus},
        {"startDragging", WindowOp::start_dragging},
        {"toggleMaximize", WindowOp::toggle_maximize},
        {"get", WindowOp::get},
    }};
    // The comparison is case-sensitive: "setFocus" matches, while "setfocus" falls through to the
    // error.
    for (const auto& [name, value] : ops) {
        if (name == op) return value;
    }
    return fail("window operation `" + std::string(op) + "` is not allowed");
}

Result<void> allowed_window_label(std::string_view label) {
    if (label == "main" || label == "splashscreen") return {};
    return fail("window `" + std::string(label) + "` is not allowed");
}

Result<WindowProperty> allowed_window_property(std::string_view property) {
    for (const auto& [name, value] : window_properties) {
        if (name == property) return value;
    }
    return fail("window property `" + std::string(property) + "` cannot be read");
}

}  // namespace velmora::shell
