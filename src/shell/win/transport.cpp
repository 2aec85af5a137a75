#include "shell/win/transport.hpp"

#include <nlohmann/json.hpp>

#include "shell/policy.hpp"

namespace velmora::shell::win {

std::string_view transport_line() {
    // The webview object and its methods are taken before page code could replace them;
    // replies to unknown ids (another script's messages) are ignored.
    return "const post = (() => { const view = window.chrome.webview; const send = view.postMessage.bind(view); "
           "const pending = new Map(); let last = 0; "
           "view.addEventListener('message', (event) => { const text = event.data; if (typeof text !== 'string') "
           "return; const space = text.indexOf(' '); const resolve = pending.get(text.slice(0, space)); "
           "if (space < 1 || resolve === undefined) return; pending.delete(text.slice(0, space)); "
           "resolve(text.slice(space + 1)); }); "
           "return (message) => new Promise((resolve) => { const id = String(++last); pending.set(id, resolve); "
           "send(id + ' ' + message); }); })();";
}

std::optional<Frame> unframe(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 16) return std::nullopt;
    for (std::size_t i = 0; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    return Frame{text.substr(0, space), text.substr(space + 1)};
}

std::string frame(std::string_view id, std::string_view body) {
    std::string text;
    text.reserve(id.size() + 1 + body.size());
    text.append(id).append(1, ' ').append(body);
    return text;
}

std::string app_pages_only(std::string_view bridge_script) {
    const std::string prefix = nlohmann::json(std::string(app_origin) + "/").dump();
    // The drag regions as the runtime's non-client regions (where it supports them): only
    // the marked element itself, as the bridge's own drag rule has it. A constructed sheet
    // needs no inline style, which the pages' policy refuses.
    const std::string regions =
        "try { const regions = new CSSStyleSheet(); regions.replaceSync('[data-velmora-drag-region]"
        ":not([data-velmora-drag-region=\"false\"]) { app-region: drag; } [data-velmora-drag-region] * "
        "{ app-region: no-drag; }'); document.adoptedStyleSheets = [...document.adoptedStyleSheets, regions]; } "
        "catch (error) {}\n";
    return "if (window === window.top && window.location.href.startsWith(" + prefix + ")) {\n" + regions +
           std::string(bridge_script) + "\n}\n";
}

}  // namespace velmora::shell::win
