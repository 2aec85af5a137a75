// Bytes that do not compress, the same for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::test {

inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

}  // namespace velmora::test
