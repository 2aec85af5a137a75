// libFuzzer target for the update check's strict JSON pass. Besides crashes it compares
// the streaming pass with a parse into a tree by the same library: whatever the pass
// accepts the tree parser must accept with the same top-level "version", and whatever
// the tree parser accepts within the pass's rules (no byte-order mark, no NUL, nesting
// within the bound) the pass must accept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/strict_json.hpp"

namespace {

using Json = nlohmann::json;

std::size_t depth_of(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto streamed = velmora::commands::strict_json_top_level_string(text, "version");
    // The tree parser recurses once per level: only inputs of bounded size reach it.
    if (size > 4096) return 0;
    const Json tree = Json::parse(text.begin(), text.end(), nullptr, false, false);
    if (streamed) {
        if (tree.is_discarded()) __builtin_trap();
        std::optional<std::string> expected;
        if (tree.is_object()) {
            const auto member = tree.find("version");
            if (member != tree.end() && member->is_string()) expected = member->get<std::string>();
        }
        if (*streamed != expected) __builtin_trap();
        return 0;
    }
    const bool outside_rules = text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos;
    if (!tree.is_discarded() && !outside_rules && depth_of(tree) <= velmora::commands::max_json_depth) __builtin_trap();
    return 0;
}
