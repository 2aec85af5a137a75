// Entry name decoding for names stored without the UTF-8 flag.
#pragma once

#include <string>
#include <string_view>

namespace velmora::zip {

// Decodes bytes in code page 437 (the original IBM PC set) to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace velmora::zip
