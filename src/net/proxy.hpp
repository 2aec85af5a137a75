// Which proxy, if any, a request goes through. The environment decides first
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, the lower-case spelling winning over the
// upper-case one); what it leaves unset comes from the system settings (platform/proxy.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "platform/proxy.hpp"

namespace velmora::net {

struct ProxySettings {
    std::string http;      // proxy for http addresses; empty: none
    std::string https;     // proxy for https addresses; empty: none
    std::string all;       // proxy for either when the specific one is empty
    std::string no_proxy;  // comma-separated hosts reached directly
};

// Combines environment variables (looked up through `getenv`) with the system settings.
using GetEnv = const char* (*)(const char*);
ProxySettings resolve_proxy_settings(GetEnv getenv_function,
                                     const std::optional<platform::SystemProxySettings>& system);

// The settings for this process: its environment, then the system settings.
ProxySettings current_proxy_settings();

// True when NO_PROXY-style `no_proxy` lists the URL's host: "*" for every host; a domain
// for itself and its subdomains (a leading "." or "*." is allowed); an IP address or
// CIDR block; any entry may end with ":port" to apply to that port only.
bool bypasses_proxy(std::string_view no_proxy, const Url& url);

// The proxy address for `url` ("http://host:port" form), or empty for a direct connection.
std::string proxy_for(const Url& url, const ProxySettings& settings);

}  // namespace velmora::net
