#include "platform/folder_lock.hpp"

#include "core/text.hpp"

namespace velmora::platform {

std::string folder_lock_name(std::string_view canonical_path) {
    return "install-" + stable_digest_hex(canonical_path) + ".lock";
}

}  // namespace velmora::platform
