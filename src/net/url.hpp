// Absolute URLs as web browsers parse and print them (the WHATWG URL Standard), to the
// extent the launcher needs: fetch addresses, redirect targets and error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::net {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;         // serialized: domain, dotted IPv4, [IPv6], opaque or empty
    std::optional<std::uint16_t> port;       // absent when it is the scheme's default
    std::vector<std::string> path;           // percent-encoded segments
    std::optional<std::string> opaque_path;  // set for URLs like "mailto:x" instead of `path`
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // The scheme's default port when the URL names none.
    std::optional<std::uint16_t> effective_port() const;
    // The host without IPv6 brackets; empty when there is none.
    std::string host_name() const;
    // The serialization ("href"), with or without the fragment.
    std::string serialize(bool with_fragment = true) const;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD), relative to `base` when
// given. Fails when the text is not a valid URL.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// IPv4 and IPv6 address text as the URL parser reads it ("127.1", "0x7f.0.0.1", "::1").
// Yields the 4 or 16 address bytes.
std::optional<std::vector<std::uint8_t>> parse_ip_address(std::string_view text);

}  // namespace velmora::net
