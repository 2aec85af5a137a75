// libFuzzer target for the URL parser and serializer. The input is an address, or a base
// address and a relative one separated by a line feed. Besides crashes it traps when a
// serialization does not parse back to itself: redirects and error texts rely on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.hpp"

namespace {

void check_round_trip(const velmora::net::Url& url) {
    const std::string href = url.serialize();
    const auto again = velmora::net::parse_url(href);
    if (!again || again->serialize() != href) __builtin_trap();
    if (url.serialize(false) != href.substr(0, url.serialize(false).size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    if (split == std::string_view::npos) {
        if (auto url = velmora::net::parse_url(text)) check_round_trip(*url);
        return 0;
    }
    const auto base = velmora::net::parse_url(text.substr(0, split));
    if (!base) return 0;
    check_round_trip(*base);
    if (auto url = velmora::net::parse_url(text.substr(split + 1), &*base)) check_round_trip(*url);
    return 0;
}
