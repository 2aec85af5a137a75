// Reads a raw-stream decoder to its end for the decoder fuzz targets, trapping on what a
// decoder must never do: claim more bytes than the buffer holds, or pass a bound it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/decoder.hpp"

namespace velmora::fuzz {

// Output beyond this many bytes is not read: it keeps each input quick.
inline constexpr std::uint64_t output_budget = std::uint64_t{1} << 20;

// Total bytes produced before the end, an error, or the budget.
inline std::uint64_t drain(zip::Decoder& decoder) {
    static std::vector<std::byte> buffer(std::size_t{1} << 16);
    std::uint64_t total = 0;
    // Odd slice sizes make the decoder stop and resume mid-block.
    std::size_t slice = 1;
    while (total < output_budget) {
        auto n = decoder.decode(std::span<std::byte>(buffer.data(), slice));
        if (!n || *n == 0) break;
        if (*n > slice) __builtin_trap();
        total += *n;
        slice = slice * 7 % buffer.size() + 1;
    }
    return total;
}

}  // namespace velmora::fuzz
