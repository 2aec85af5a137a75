// Helpers for the Deflate64 and PPMd decoder tests: sample data, archives made by the
// system's 7-Zip at test time, and a minimal lookup of an entry's compressed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zip/decoder.hpp"

namespace velmora::test {

// Deterministic mixed data: words, random bytes, runs of one byte, and repeats of earlier
// stretches from up to 64 KiB back, in pieces from a few bytes to hundreds of KiB.
std::string mixed_data(std::size_t size, std::uint32_t seed);

// Path of the 7-Zip program (7zz or 7z); empty when none is installed.
std::string seven_zip();

// Runs `7zip a -tzip <switches> archive file` in `dir` and returns the archive's bytes.
// A failing run is a test failure.
std::string zip_with_7zip(const std::filesystem::path& dir, const std::string& file_name, const std::string& content,
                          const std::string& switches);

struct StoredEntry {
    std::uint16_t method = 0;
    std::uint64_t uncompressed_size = 0;
    std::string data;  // compressed bytes
};

// The first entry of a single-disk archive without Zip64, found through its central
// directory. A malformed archive is a test failure.
StoredEntry first_entry(const std::string& archive);

// Reads a decoder to its end through `chunk`-byte output slices. Returns the output, or
// sets `error` to the first failure's text.
std::string drain(zip::Decoder& decoder, std::size_t chunk, std::string& error);

inline std::span<const std::byte> bytes(const std::string& s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace velmora::test
