// libFuzzer target for the Deflate decoder, held to zlib on raw streams: where zlib
// decodes a stream, ours gives the same bytes; where ours fails, it fails with zlib's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/drain.hpp"

namespace {

struct Outcome {
    std::vector<std::byte> bytes;
    std::string error;  // empty when the stream ended soundly or the budget was reached
};

Outcome run(velmora::zip::DecoderFactory make, std::span<const std::byte> input) {
    Outcome outcome;
    auto decoder = make({input});
    if (!decoder) {
        outcome.error = decoder.error().text;
        return outcome;
    }
    std::vector<std::byte> buffer(std::size_t{1} << 16);
    // Odd slice sizes make the decoder stop and resume mid-block.
    std::size_t slice = 1;
    while (outcome.bytes.size() < velmora::fuzz::output_budget) {
        auto n = (*decoder)->decode(std::span<std::byte>(buffer.data(), slice));
        if (!n) {
            outcome.error = n.error().text;
            break;
        }
        if (*n == 0) break;
        if (*n > slice) __builtin_trap();
        outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        slice = slice * 7 % buffer.size() + 1;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    const Outcome ours = run(&velmora::zip::make_inflate_decoder, input);
    const Outcome zlib = run(&velmora::zip::make_zlib_inflate_decoder, input);
    if (zlib.error.empty() && (!ours.error.empty() || ours.bytes != zlib.bytes)) __builtin_trap();
    if (!ours.error.empty() && ours.error != zlib.error) __builtin_trap();
    return 0;
}
