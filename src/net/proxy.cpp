/*
 * Decides which proxy a URL is sent through, or that it is reached directly. Settings are gathered
 * from environment variables first and from the system settings for what those leave blank;
 * proxy_for then picks the entry for the URL's scheme and checks the host against the no_proxy
 * list. That list is split at commas, and an entry is compared as a wildcard, an address, a CIDR
 * block or a domain, with an optional port. Nothing is cached here, so a caller that holds on to a
 * ProxySettings keeps the values read when it was built.
 */
#include "net/proxy.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velmora::net {
namespace {

// A value of only whitespace counts as unset, so a blank lower-case variable lets the upper-case
// one decide.
std::string variable(GetEnv getenv_function, const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name}) {
        const char* value = getenv_function(name);
        if (value != nullptr && !trim_http_whitespace(value).empty()) return std::string(trim_http_whitespace(value));
    }
    return {};
}

// Compares the first `prefix` bits byte by byte; an IPv4 address never matches an IPv6 block,
// since the sizes differ. With prefix 20 the four bytes of an IPv4 address use 8, 8, 4 and 0 bits,
// and 4 bits give the mask 0xF0.
bool in_block(const std::vector<std::uint8_t>& address, const std::vector<std::uint8_t>& block, unsigned prefix) {
    if (address.size() != block.size() || prefix > address.size() * 8) return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const unsigned bits = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0);
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
        if ((address[i] & mask) != (block[i] & mask)) return false;
    }
    return true;
}

bool entry_matches(std::string_view entry, const Url& url, const std::string& host,
                   const std::optional<std::vector<std::uint8_t>>& host_ip) {
    if (entry == "*") return true;

    // Split off a port: "[v6]:port", "name:port"; a bare IPv6 address has several colons.
    std::string_view name = entry;
    std::optional<std::string_view> port;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':') return false;
            port = name.substr(close + 2);
        }
        name = name.substr(1, close - 1);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        const std::size_t colon = name.find(':');
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    // Ports compare as text, so "080" does not match port 80; a URL without an explicit port is
    // compared by its scheme's default.
    if (port && std::to_string(url.effective_port().value_or(0)) != *port) return false;
    if (name.empty()) return false;

    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        auto block = parse_ip_address(name.substr(0, slash));
        const std::string_view bits = name.substr(slash + 1);
        // At most three digits keep std::stoul from throwing; a value too large for the address,
        // such as /33 on IPv4, is refused by in_block.
        if (!block || !host_ip || bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return in_block(*host_ip, *block, static_cast<unsigned>(std::stoul(std::string(bits))));
    }
    if (auto ip = parse_ip_address(name)) return host_ip && *host_ip == *ip;

    std::string domain = ascii_lowercase(name);
    if (domain.rfind("*.", 0) == 0) domain.erase(0, 2);
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty()) return false;
    // The dot before the suffix is required: "example.com" matches "a.example.com" but not
    // "badexample.com".
    return host == domain ||
           (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.');
}

std::string with_scheme(std::string proxy) {
    if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
    return proxy;
}

}  // namespace

ProxySettings resolve_proxy_settings(GetEnv getenv_function,
                                     const std::optional<platform::SystemProxySettings>& system) {
    ProxySettings settings{
        variable(getenv_function, "http_proxy", "HTTP_PROXY"),
        variable(getenv_function, "https_proxy", "HTTPS_PROXY"),
        variable(getenv_function, "all_proxy", "ALL_PROXY"),
        variable(getenv_function, "no_proxy", "NO_PROXY"),
    };
    if (system) {
        // A system server fills the gap only when all_proxy is unset too, because proxy_for would
        // otherwise prefer it to the environment's all_proxy.
        if (settings.http.empty() && settings.all.empty()) settings.http = system->server;
        if (settings.https.empty() && settings.all.empty()) settings.https = system->server;
        if (settings.no_proxy.empty()) settings.no_proxy = system->bypass;
    }
    return settings;
}

ProxySettings current_proxy_settings() {
    return resolve_proxy_settings([](const char* name) -> const char* { return std::getenv(name); },
                                  platform::system_proxy_settings());
}

bool bypasses_proxy(std::string_view no_proxy, const Url& url) {
    // A fully qualified "example.com." must match the entry "example.com", so trailing dots go, as
    // entry_matches drops them from the entry.
    std::string host = url.host_name();
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::optional<std::vector<std::uint8_t>> host_ip;
    if (url.host && (url.host->front() == '[' || parse_ip_address(host))) host_ip = parse_ip_address(host);

    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        std::size_t end = no_proxy.find(',', start);
        if (end == std::string_view::npos) end = no_proxy.size();
        const std::string_view entry = trim_http_whitespace(no_proxy.substr(start, end - start));
        if (!entry.empty() && entry_matches(entry, url, host, host_ip)) return true;
        start = end + 1;
    }
    return false;
}

std::string proxy_for(const Url& url, const ProxySettings& settings) {
    const std::string& specific = url.scheme == "https" ? settings.https : settings.http;
    const std::string& chosen = specific.empty() ? settings.all : specific;
    if (chosen.empty() || bypasses_proxy(settings.no_proxy, url)) return {};
    return with_scheme(chosen);
}

}  // namespace velmora::net
