// One streaming decoder per compression method. The whole compressed input of an entry is
// in memory, so a decoder is handed all of it at once and produces output on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"

namespace velmora::zip {

class Decoder {
public:
    virtual ~Decoder() = default;
    // Writes up to out.size() decompressed bytes. Returns how many; 0 means the stream has
    // ended. A defect in the data is an error whose text describes it (the reader adds
    // its prefix). Never reads outside the input, never allocates past its bound.
    virtual Result<std::size_t> decode(std::span<std::byte> out) = 0;
};

// Method 9. A description of its format is in deflate64.cpp.
std::unique_ptr<Decoder> make_deflate64_decoder(std::span<const std::byte> input);

// Method 98, PPMd variant I revision 1, stopping after `uncompressed_size` bytes.
// Model memory above `max_memory` bytes is refused.
Result<std::unique_ptr<Decoder>> make_ppmd_decoder(std::span<const std::byte> input, std::uint64_t uncompressed_size,
                                                   std::uint64_t max_memory);

}  // namespace velmora::zip
