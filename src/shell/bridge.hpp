// The page side of the bridge (the script injected at document start) and the shape of
// the messages it posts to the native side.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "shell/policy.hpp"

namespace velmora::shell {

using Json = nlohmann::json;

struct InvokeRequest {
    std::string command;
    Json args;  // the page's argument object as sent (an empty object when absent)
};

struct WindowRequest {
    WindowOp op;
    std::string label;                                // empty for list
    WindowProperty property = WindowProperty::title;  // for get
};

using Request = std::variant<InvokeRequest, WindowRequest>;

// Decodes one message text; refuses malformed messages and window operations outside
// the capability set.
Result<Request> parse_request(std::string_view message);

// Reply texts, as the page's script decodes them.
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view text);

// The script injected into pages of the application origin shown by window `label`.
// `transport` is the backend's line that defines `post` (see Backend::transport).
std::string bridge_script(std::string_view transport, std::string_view label, std::string_view install_root,
                          std::string_view studio_origin);

// Name of the page function the event batches are handed to.
inline constexpr std::string_view deliver_function = "__VELMORA_DELIVER__";

}  // namespace velmora::shell
