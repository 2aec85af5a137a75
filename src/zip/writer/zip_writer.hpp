// Writes ZIP containers byte by byte, for the tests and the demo studio's archives (the
// launcher itself never writes archives and does not link this). Besides ordinary
// archives it makes shapes no archiver here makes (Zstandard entries, code page 437
// names, Zip64 throughout) and archives to damage on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::zip_writer {

struct ZipEntrySpec {
    enum class Descriptor { none, with_signature, without_signature };

    std::string name;
    std::string data;  // the bytes as stored, already compressed (and encrypted)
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

// The compressors below only fail when memory runs out; they abort then, since their
// callers (tests, the demo content tool) have nothing sensible to do instead.
// `level` as zlib takes it (0: stored blocks only). An open stream is flushed to a byte
// boundary and not ended, so hand-made blocks may follow it.
enum class DeflateEnd { final_block, open };
std::string raw_deflate(std::string_view bytes, int level = 6, DeflateEnd end = DeflateEnd::final_block);
// Each part becomes its own Zstandard frame, compressed with window log `window_log`.
std::string zstd_frames(const std::vector<std::string>& parts, int window_log = 0);
// Method 14 as ZIP stores it: version, properties size, properties, then LZMA1 data that
// ends with the end marker (general purpose bit 1 tells readers so).
std::string zip_lzma(std::string_view bytes);

// Entries whose data are `content` stored, deflated, in Zstandard frames or LZMA.
ZipEntrySpec stored_entry(std::string name, std::string_view content);
ZipEntrySpec deflated_entry(std::string name, std::string_view content);
ZipEntrySpec zstd_entry(std::string name, const std::vector<std::string>& parts);
ZipEntrySpec lzma_entry(std::string name, std::string_view content);

BuiltZip build_zip(const std::vector<ZipEntrySpec>& entries, const ZipShape& shape = {});

void put16(std::string& bytes, std::size_t at, std::uint16_t value);
void put32(std::string& bytes, std::size_t at, std::uint32_t value);

}  // namespace velmora::zip_writer
