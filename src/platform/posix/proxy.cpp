#include "platform/proxy.hpp"

namespace velmora::platform {

std::optional<SystemProxySettings> system_proxy_settings() { return std::nullopt; }

}  // namespace velmora::platform
