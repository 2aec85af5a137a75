// Writes ZIP containers byte by byte for the reader's tests: shapes no archiver here makes
// (Zstandard entries, code page 437 names) and damaged archives to patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zip/archive.hpp"

namespace velmora::test {

struct ZipEntrySpec {
    enum class Descriptor { none, with_signature, without_signature };

    std::string name;
    std::string data;  // the bytes as stored, already compressed
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t flags = 0;
    std::string central_extra;
    std::string local_extra;
    Descriptor descriptor = Descriptor::none;
    std::uint16_t made_by = 0x031E;  // Unix, version 3.0
    std::uint32_t external_attributes = 0;
    std::uint32_t disk = 0;
};

struct ZipShape {
    std::string prefix{};  // leading bytes, e.g. a self-extractor stub
    bool offsets_include_prefix = false;
    bool zip64 = false;  // Zip64 end records and extra fields throughout
    std::string comment{};
    std::string trailing{};      // bytes after the end record
    std::uint16_t end_disk = 0;  // disk number written in the end record
};

struct BuiltZip {
    std::string bytes;
    std::vector<std::size_t> local_offsets;
    std::vector<std::size_t> central_offsets;
    std::size_t end_offset = 0;
};

std::uint32_t crc32_of(std::string_view bytes);
std::string raw_deflate(std::string_view bytes);
// Each part becomes its own Zstandard frame, compressed with window log `window_log`.
std::string zstd_frames(const std::vector<std::string>& parts, int window_log = 0);

// Entries whose data are `content` stored, deflated or in Zstandard frames.
ZipEntrySpec stored_entry(std::string name, std::string_view content);
ZipEntrySpec deflated_entry(std::string name, std::string_view content);
ZipEntrySpec zstd_entry(std::string name, const std::vector<std::string>& parts);

BuiltZip build_zip(const std::vector<ZipEntrySpec>& entries, const ZipShape& shape = {});

void put16(std::string& bytes, std::size_t at, std::uint16_t value);
void put32(std::string& bytes, std::size_t at, std::uint32_t value);

inline std::span<const std::byte> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads entry `index` whole through a buffer of `chunk` bytes; the reader's error text
// on failure.
Result<std::string> read_entry(const zip::Archive& archive, std::size_t index, std::size_t chunk);

}  // namespace velmora::test
