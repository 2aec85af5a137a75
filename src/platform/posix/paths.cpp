#include "platform/paths.hpp"

namespace velmora::platform {

const std::string& install_root() {
    static const std::string root = "/tmp/velmora-launcher/jeux/";
    return root;
}

}  // namespace velmora::platform
