// A ZIP archive reader over bytes held in memory. Entries are listed in central-directory
// order and read as streams of decompressed bytes, CRC-32 checked as they stream.
// Error texts: "invalid Zip archive: <defect>", "unsupported Zip archive: Password required
// to decrypt file", "unsupported Zip archive: Compression method not supported",
// "Invalid checksum", "i/o error: <text>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::zip {

struct Entry {
    std::string name;        // decoded to UTF-8 (bit 11, else code page 437; 0x7075 when it matches)
    bool is_folder = false;  // the name ends with "/"
    std::uint16_t method = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    // Unix permission bits from the external attributes, when the entry was made on Unix.
    std::optional<std::uint32_t> unix_mode;
};

// Reads one entry's decompressed bytes.
class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Fills up to out.size() bytes; 0 means the entry ended and its CRC-32 matched.
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
};

class Archive {
public:
    // Reads the central directory. `data` must outlive the Archive and its readers.
    static Result<Archive> open(std::span<const std::byte> data);

    const std::vector<Entry>& entries() const { return entries_; }

    // Opens entry `index`; refuses encrypted entries and unknown methods.
    Result<std::unique_ptr<EntryReader>> open_entry(std::size_t index) const;

    // Where an entry's record lies and what the central directory says about it.
    struct Location {
        std::uint64_t header_offset = 0;  // local header, relative to the start of `data`
        std::uint16_t flags = 0;
        bool zip64 = false;             // sizes came from a Zip64 extra field
        bool aes = false;               // carries the AES extra field 0x9901
        std::uint64_t name_offset = 0;  // the stored name's bytes in the central directory
        std::uint16_t name_length = 0;
    };

private:
    std::span<const std::byte> data_;
    std::vector<Entry> entries_;
    std::vector<Location> locations_;
    std::uint64_t directory_start_ = 0;  // entry data must end before the central directory
};

}  // namespace velmora::zip
