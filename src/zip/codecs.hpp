// The decoders the reader builds on general compression libraries, one per method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "zip/decoder.hpp"

namespace velmora::zip {

// Largest amount of working memory (dictionary, window, model) an archive may ask of one
// decoder. Covers every standard compression level of every method.
inline constexpr std::uint64_t kMaxDecoderMemory = std::uint64_t{256} << 20;

std::unique_ptr<Decoder> make_stored_decoder(std::span<const std::byte> input);
Result<std::unique_ptr<Decoder>> make_inflate_decoder(std::span<const std::byte> input);
Result<std::unique_ptr<Decoder>> make_bzip2_decoder(std::span<const std::byte> input);
Result<std::unique_ptr<Decoder>> make_zstd_decoder(std::span<const std::byte> input);
Result<std::unique_ptr<Decoder>> make_xz_decoder(std::span<const std::byte> input);
// Method 14: the input starts with the ZIP LZMA header (version, properties size,
// properties); the stream may or may not end with an end marker.
Result<std::unique_ptr<Decoder>> make_lzma_decoder(std::span<const std::byte> input, std::uint64_t uncompressed_size);

}  // namespace velmora::zip
