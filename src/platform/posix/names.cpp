#include "platform/names.hpp"

namespace velmora::platform {

std::string file_key(std::string_view relative) { return std::string(relative); }

bool writes_file(std::string_view relative, std::string_view name) { return relative == name; }

}  // namespace velmora::platform
