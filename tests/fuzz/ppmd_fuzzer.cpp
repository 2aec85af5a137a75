// libFuzzer target for the PPMd (variant I) decoder on raw streams. The first three bytes
// give the decoded size the stream claims (little-endian, up to 1 MiB: PPMd is slow under
// the sanitizers); the rest is the stream with its two-byte parameter header, as a ZIP
// entry holds it.
#include <cstddef>
#include <cstdint>

#include "fuzz/drain.hpp"

namespace {
// Smaller than the reader's bound, so that each input allocates quickly; large enough for
// the models that small inputs ask for.
constexpr std::uint64_t model_memory = std::uint64_t{64} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t claimed = (data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16) & 0xFFFFF;
    auto decoder = velmora::zip::make_ppmd_decoder(
        {{reinterpret_cast<const std::byte*>(data + 3), size - 3}, claimed, model_memory});
    if (!decoder) return 0;
    if (velmora::fuzz::drain(**decoder) > claimed) __builtin_trap();
    return 0;
}
