// The operating system's own proxy setting, where it has one.
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// The per-user proxy configuration, when one is switched on: one proxy for http and
// https, and the hosts reached directly.
struct SystemProxySettings {
    std::string server;
    std::string bypass;  // comma-separated, in NO_PROXY form
};

// Windows: the current user's Internet Settings (ProxyEnable, ProxyServer, ProxyOverride
// with "*." removed). Linux has no system-wide setting of that kind beside the
// environment variables, which the caller reads itself: always nullopt.
std::optional<SystemProxySettings> system_proxy_settings();

}  // namespace velmora::platform
