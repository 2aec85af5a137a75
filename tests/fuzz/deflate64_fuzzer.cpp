// libFuzzer target for the Deflate64 decoder on raw streams.
#include <cstddef>
#include <cstdint>

#include "fuzz/drain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoder = velmora::zip::make_deflate64_decoder({{reinterpret_cast<const std::byte*>(data), size}});
    if (decoder) velmora::fuzz::drain(**decoder);
    return 0;
}
