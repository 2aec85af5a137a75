#include "zip/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/text.hpp"
#include "zip/crc.hpp"
#include "zip/decoder.hpp"
#include "zip/names.hpp"

namespace velmora::zip {
namespace {

constexpr std::uint32_t local_header_sig = 0x04034b50;
constexpr std::uint32_t central_header_sig = 0x02014b50;
constexpr std::uint32_t end_sig = 0x06054b50;
constexpr std::uint32_t end64_sig = 0x06064b50;
constexpr std::uint32_t end64_locator_sig = 0x07064b50;
constexpr std::uint32_t descriptor_sig = 0x08074b50;

constexpr std::size_t end_size = 22;
constexpr std::size_t end64_size = 56;
constexpr std::size_t end64_locator_size = 20;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
// Bytes after the end record that are tolerated (padding or data appended by a host).
constexpr std::size_t max_trailing_bytes = 64 * 1024;

constexpr std::uint16_t flag_encrypted = 1u << 0;
constexpr std::uint16_t flag_descriptor = 1u << 3;
constexpr std::uint16_t flag_strong_encryption = 1u << 6;
constexpr std::uint16_t flag_utf8 = 1u << 11;
constexpr std::uint16_t flag_masked_headers = 1u << 13;

constexpr const char* password_required = "unsupported Zip archive: Password required to decrypt file";

Error defect(std::string_view what) { return fail("invalid Zip archive: " + std::string(what)); }

// Little-endian reads over a span whose bounds the caller has checked.
struct Bytes {
    std::span<const std::byte> data;

    std::uint64_t size() const { return data.size(); }
    std::uint32_t u8(std::uint64_t at) const { return static_cast<std::uint32_t>(data[at]); }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(u8(at) | u8(at + 1) << 8); }
    std::uint32_t u32(std::uint64_t at) const { return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | u8(at + 3) << 24; }
    std::uint64_t u64(std::uint64_t at) const { return std::uint64_t{u32(at)} | std::uint64_t{u32(at + 4)} << 32; }
    std::string_view text(std::uint64_t at, std::uint64_t length) const {
        return {reinterpret_cast<const char*>(data.data() + at), length};
    }
};

struct ExtraField {
    std::uint16_t id;
    Bytes body;
};

// Walks an extra-field block. Stops at a truncated record: some writers pad the block.
template <class Visit>
void for_each_extra(Bytes block, Visit visit) {
    std::uint64_t at = 0;
    while (at + 4 <= block.size()) {
        const std::uint16_t id = block.u16(at);
        const std::uint16_t length = block.u16(at + 2);
        if (at + 4 + length > block.size()) return;
        visit(ExtraField{id, Bytes{block.data.subspan(at + 4, length)}});
        at += 4 + std::uint64_t{length};
    }
}

// Values that a Zip64 extra field may replace, in the order it stores them.
struct Zip64Values {
    std::uint64_t uncompressed;
    std::uint64_t compressed;
    std::uint64_t offset;
    std::uint32_t disk;
};

// Replaces every saturated value from the Zip64 extra field; false when one is missing.
bool apply_zip64(Bytes extra, Zip64Values& v, bool& used) {
    bool found = false;
    bool complete = true;
    for_each_extra(extra, [&](const ExtraField& field) {
        if (field.id != 0x0001 || found) return;
        found = true;
        std::uint64_t at = 0;
        auto take64 = [&](std::uint64_t& value) {
            if (value != 0xFFFFFFFFu) return;
            if (at + 8 > field.body.size()) {
                complete = false;
                return;
            }
            value = field.body.u64(at);
            at += 8;
        };
        take64(v.uncompressed);
        take64(v.compressed);
        take64(v.offset);
        if (v.disk == 0xFFFFu) {
            if (at + 4 > field.body.size()) {
                complete = false;
                return;
            }
            v.disk = field.body.u32(at);
        }
    });
    const bool needed =
        v.uncompressed == 0xFFFFFFFFu || v.compressed == 0xFFFFFFFFu || v.offset == 0xFFFFFFFFu || v.disk == 0xFFFFu;
    used = found;
    return complete && (found || !needed);
}

std::optional<std::uint64_t> find_end_record(Bytes bytes) {
    if (bytes.size() < end_size) return std::nullopt;
    const std::uint64_t last = bytes.size() - end_size;
    const std::uint64_t window = end_size + 0xFFFF + max_trailing_bytes;
    const std::uint64_t first = bytes.size() > window ? bytes.size() - window : 0;
    std::optional<std::uint64_t> fitting;
    for (std::uint64_t at = last + 1; at-- > first;) {
        if (bytes.u8(at) != 0x50 || bytes.u32(at) != end_sig) continue;
        const std::uint64_t end = at + end_size + bytes.u16(at + 20);
        if (end == bytes.size()) return at;  // the comment reaches exactly to the end
        if (end < bytes.size() && !fitting) fitting = at;
    }
    return fitting;
}

bool has_signature(Bytes bytes, std::uint64_t at, std::uint32_t signature) {
    return at <= bytes.size() && bytes.size() - at >= 4 && bytes.u32(at) == signature;
}

struct Directory {
    std::uint64_t entries;
    std::uint64_t size;
    std::uint64_t start;  // where it lies in the data, leading bytes accounted for
    std::uint64_t shift;  // bytes before the archive proper (a self-extractor stub)
};

// What the end records say, before the directory itself is looked at.
struct EndRecords {
    std::uint64_t entries;
    std::uint64_t size;
    std::uint64_t offset;         // as recorded
    std::uint64_t directory_end;  // the end record, or the Zip64 record, follows it
};

Result<EndRecords> read_end_records(Bytes bytes) {
    const auto end = find_end_record(bytes);
    if (!end) return defect("Could not find EOCD");
    const std::uint64_t eocd = *end;
    std::uint64_t disk = bytes.u16(eocd + 4);
    std::uint64_t directory_disk = bytes.u16(eocd + 6);
    std::uint64_t entries_here = bytes.u16(eocd + 8);
    std::uint64_t entries = bytes.u16(eocd + 10);
    std::uint64_t size = bytes.u32(eocd + 12);
    std::uint64_t offset = bytes.u32(eocd + 16);
    std::uint64_t directory_end = eocd;

    if (eocd >= end64_locator_size && bytes.u32(eocd - end64_locator_size) == end64_locator_sig) {
        const std::uint64_t locator = eocd - end64_locator_size;
        if (bytes.u32(locator + 4) != 0 || bytes.u32(locator + 16) > 1) {
            return defect("archives split over several disks are not supported");
        }
        // The record normally sits right before the locator; otherwise trust its offset.
        const std::uint64_t declared = bytes.u64(locator + 8);
        std::uint64_t record = locator >= end64_size ? locator - end64_size : 0;
        if (!has_signature(bytes, record, end64_sig)) record = declared;
        if (record > locator || locator - record < end64_size || !has_signature(bytes, record, end64_sig)) {
            return defect("the Zip64 end of central directory record is missing");
        }
        // Version 2 of the record describes an encrypted central directory.
        const std::uint64_t record_size = bytes.u64(record + 4);
        if (record_size >= 44 + 28 && locator - record >= end64_size + 28 && bytes.u16(record + end64_size + 18) != 0) {
            return fail(password_required);
        }
        disk = bytes.u32(record + 16);
        directory_disk = bytes.u32(record + 20);
        entries_here = bytes.u64(record + 24);
        entries = bytes.u64(record + 32);
        size = bytes.u64(record + 40);
        offset = bytes.u64(record + 48);
        directory_end = record;
    }
    if (disk != 0 || directory_disk != 0 || entries_here != entries) {
        return defect("archives split over several disks are not supported");
    }
    if (size > directory_end) return defect("the central directory size is out of range");
    if (entries > size / central_header_size) {
        return defect("the entry count does not fit the central directory");
    }
    return EndRecords{entries, size, offset, directory_end};
}

Result<Directory> find_directory(Bytes bytes) {
    auto records = read_end_records(bytes);
    if (!records) return records.error();
    const auto [entries, size, offset, directory_end] = *records;
    // Offsets count from the start of the archive proper; bytes put before it (a
    // self-extractor) shift everything. Offsets that already point at the directory win.
    const bool in_place =
        offset <= directory_end - size && (entries == 0 || has_signature(bytes, offset, central_header_sig));
    const std::uint64_t start = in_place ? offset : directory_end - size;
    if (offset > start) return defect("the central directory offset is out of range");
    if (entries > 0 && !has_signature(bytes, start, central_header_sig)) {
        return defect("the central directory is missing");
    }
    return Directory{entries, size, start, start - offset};
}

// Streams one entry through its decoder, checking size and CRC-32 as the bytes pass. The
// decoder is never asked past the recorded size, so what is handed out before a failure
// does not depend on the sizes the caller reads in.
class EntryStream final : public EntryReader {
public:
    EntryStream(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc)
        : decoder_(std::move(decoder)), expected_size_(size), expected_crc_(crc), tentative_(decoder_->tentative()) {}

    bool tentative() const override { return tentative_; }

    Result<std::size_t> read(std::span<std::byte> out) override {
        if (done_) return std::size_t{0};
        if (out.empty()) return fail("i/o error: empty read buffer");
        // At the recorded size, one byte more only tells whether the data go on.
        const std::uint64_t left = expected_size_ - produced_;
        const std::span<std::byte> into =
            left > 0 ? out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)))
                     : std::span<std::byte>(&beyond_, 1);
        auto got = decoder_->decode(into);
        if (!got) return fail("i/o error: " + got.error().text);
        const std::size_t n = *got;
        if (n == 0) {
            if (produced_ != expected_size_) return fail("i/o error: entry data shorter than recorded");
            if (crc_ != expected_crc_) return fail("Invalid checksum");
            done_ = true;
            decoder_.reset();  // release the decoder's memory as soon as the entry ends
            return std::size_t{0};
        }
        if (left == 0) return fail("i/o error: entry data longer than recorded");
        produced_ += n;
        crc_ = crc32_update(crc_, out.first(n));
        return n;
    }

private:
    std::unique_ptr<Decoder> decoder_;
    std::uint64_t expected_size_;
    std::uint32_t expected_crc_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    const bool tentative_;
    std::byte beyond_{};
};

// True when a data descriptor at `at` (with or without its signature, with 32- or 64-bit
// sizes) repeats what the central directory says.
bool descriptor_matches(Bytes bytes, std::uint64_t at, std::uint64_t limit, const Entry& entry) {
    for (const std::uint64_t sig : {4u, 0u}) {
        if (sig != 0 && !has_signature(bytes, at, descriptor_sig)) continue;
        for (const std::uint64_t width : {4u, 8u}) {
            const std::uint64_t p = at + sig;
            if (p > limit || limit - p < 4 + 2 * width) continue;
            const std::uint64_t compressed = width == 4 ? bytes.u32(p + 4) : bytes.u64(p + 4);
            const std::uint64_t uncompressed = width == 4 ? bytes.u32(p + 4 + width) : bytes.u64(p + 4 + width);
            if (bytes.u32(p) == entry.crc32 && compressed == entry.compressed_size &&
                uncompressed == entry.uncompressed_size) {
                return true;
            }
        }
    }
    return false;
}

// True when two entries share bytes: a local header or data lying inside another entry's.
// Archivers never write that; a zip bomb does, so that a small archive unpacks to far more
// than its size (every entry reading the same data again). Entries whose local header is
// damaged are left out: opening them fails anyway.
bool overlapping_entries(Bytes bytes, const std::vector<Entry>& entries,
                         const std::vector<Archive::Location>& locations, std::uint64_t directory_start) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    extents.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t header = locations[i].header_offset;
        if (bytes.u32(header) != local_header_sig) continue;
        const std::uint64_t data_start = header + local_header_size + bytes.u16(header + 26) + bytes.u16(header + 28);
        if (data_start > directory_start || entries[i].compressed_size > directory_start - data_start) continue;
        extents.emplace_back(header, data_start + entries[i].compressed_size);
    }
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].first < extents[i - 1].second) return true;
    return false;
}

}  // namespace

Result<Archive::DirectoryPlace> Archive::locate_directory(std::span<const std::byte> data) {
    auto records = read_end_records(Bytes{data});
    if (!records) return records.error();
    // Where open() looks: at the recorded offset, or right before the end records.
    return DirectoryPlace{records->directory_end - records->size, records->directory_end, records->offset};
}

Result<Archive> Archive::open(std::span<const std::byte> data) {
    const Bytes bytes{data};
    auto found = find_directory(bytes);
    if (!found) return found.error();
    const Directory dir = *found;

    Archive archive;
    archive.data_ = data;
    archive.directory_start_ = dir.start;
    archive.entries_.reserve(dir.entries);
    archive.locations_.reserve(dir.entries);

    const std::uint64_t end = dir.start + dir.size;
    std::uint64_t at = dir.start;
    for (std::uint64_t i = 0; i < dir.entries; ++i) {
        if (end - at < central_header_size) return defect("the central directory is truncated");
        if (bytes.u32(at) != central_header_sig) return defect("a central directory record is damaged");
        const std::uint16_t made_by = bytes.u16(at + 4);
        const std::uint16_t flags = bytes.u16(at + 8);
        const std::uint64_t name_length = bytes.u16(at + 28);
        const std::uint64_t extra_length = bytes.u16(at + 30);
        const std::uint64_t comment_length = bytes.u16(at + 32);
        const std::uint64_t record_size = central_header_size + name_length + extra_length + comment_length;
        if (end - at < record_size) return defect("the central directory is truncated");

        Entry entry;
        entry.method = bytes.u16(at + 10);
        entry.crc32 = bytes.u32(at + 16);
        Zip64Values values{bytes.u32(at + 24), bytes.u32(at + 20), bytes.u32(at + 42), bytes.u16(at + 34)};
        const Bytes extra{data.subspan(at + central_header_size + name_length, extra_length)};
        Location location;
        if (!apply_zip64(extra, values, location.zip64)) {
            return defect("a Zip64 extra field is missing or too short");
        }
        if (values.disk != 0) return defect("archives split over several disks are not supported");
        entry.uncompressed_size = values.uncompressed;
        entry.compressed_size = values.compressed;

        const std::string_view stored_name = bytes.text(at + central_header_size, name_length);
        std::optional<std::string> unicode_name;
        bool unicode_mismatch = false;
        for_each_extra(extra, [&](const ExtraField& field) {
            if (field.id == 0x9901) location.aes = true;
            if (field.id != 0x7075 || field.body.size() < 5 || field.body.u8(0) != 1) return;
            const auto crc = static_cast<std::uint32_t>(
                crc32_z(0, reinterpret_cast<const Bytef*>(stored_name.data()), stored_name.size()));
            if (crc != field.body.u32(1)) {
                unicode_mismatch = true;
                return;
            }
            unicode_name = std::string(field.body.text(5, field.body.size() - 5));
        });
        if (unicode_mismatch) return defect("a Unicode path field does not match the entry name");
        if (unicode_name) {
            if (!is_valid_utf8(*unicode_name)) return defect("an entry name is not valid UTF-8");
            entry.name = std::move(*unicode_name);
        } else if ((flags & flag_utf8) != 0) {
            if (!is_valid_utf8(stored_name)) return defect("an entry name is not valid UTF-8");
            entry.name = std::string(stored_name);
        } else {
            entry.name = cp437_to_utf8(stored_name);
        }
        // A NUL would cut the name short wherever it is used as a path.
        if (entry.name.find('\0') != std::string::npos) return defect("an entry name contains a NUL byte");
        entry.is_folder = !entry.name.empty() && entry.name.back() == '/';
        if ((made_by >> 8) == 3) {
            const std::uint32_t mode = (bytes.u32(at + 38) >> 16) & 07777;
            if (mode != 0) entry.unix_mode = mode;
        }

        if (values.offset > dir.start - dir.shift || dir.start - dir.shift - values.offset < local_header_size) {
            return defect("a local header offset is out of range");
        }
        location.header_offset = values.offset + dir.shift;
        location.flags = flags;
        location.name_offset = at + central_header_size;
        location.name_length = static_cast<std::uint16_t>(name_length);

        archive.entries_.push_back(std::move(entry));
        archive.locations_.push_back(location);
        at += record_size;
    }
    if (overlapping_entries(bytes, archive.entries_, archive.locations_, dir.start)) {
        return defect("entries overlap each other in the archive");
    }
    return archive;
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(std::size_t index, Inflate inflate) const {
    if (index >= entries_.size()) return defect("no entry at index " + std::to_string(index));
    const Entry& entry = entries_[index];
    const Location& location = locations_[index];
    const Bytes bytes{data_};

    const std::uint16_t encrypted = flag_encrypted | flag_strong_encryption | flag_masked_headers;
    if ((location.flags & encrypted) != 0 || entry.method == 99 || location.aes) {
        return fail(password_required);
    }
    const DecoderFactory make_decoder =
        entry.method == 8 && inflate == Inflate::reference ? &make_zlib_inflate_decoder : decoder_factory(entry.method);
    if (make_decoder == nullptr) {
        return fail("unsupported Zip archive: Compression method not supported");
    }

    // The local header must describe the same entry as the central directory.
    const std::uint64_t header = location.header_offset;
    if (bytes.u32(header) != local_header_sig) return defect("a local header is missing");
    const std::uint16_t flags = bytes.u16(header + 6);
    if ((flags & encrypted) != 0) return fail(password_required);
    const std::uint64_t name_length = bytes.u16(header + 26);
    const std::uint64_t extra_length = bytes.u16(header + 28);
    const std::uint64_t data_start = header + local_header_size + name_length + extra_length;
    if (data_start > directory_start_) return defect("a local header is truncated");
    const bool same_name =
        name_length == location.name_length &&
        bytes.text(header + local_header_size, name_length) == bytes.text(location.name_offset, location.name_length);
    if (bytes.u16(header + 8) != entry.method || !same_name) {
        return defect("a local header does not match the central directory");
    }
    if (entry.compressed_size > directory_start_ - data_start) {
        return defect("entry data run past the central directory");
    }
    const std::uint64_t data_end = data_start + entry.compressed_size;
    if ((flags & flag_descriptor) == 0) {
        Zip64Values values{bytes.u32(header + 22), bytes.u32(header + 18), 0, 0};
        bool zip64 = false;
        const Bytes extra{data_.subspan(header + local_header_size + name_length, extra_length)};
        if (!apply_zip64(extra, values, zip64)) return defect("a Zip64 extra field is missing or too short");
        if (bytes.u32(header + 14) != entry.crc32 || values.compressed != entry.compressed_size ||
            values.uncompressed != entry.uncompressed_size) {
            return defect("a local header does not match the central directory");
        }
    } else if (!descriptor_matches(bytes, data_end, directory_start_, entry)) {
        return defect("a data descriptor does not match the central directory");
    }

    if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
        return defect("a stored entry's sizes differ");
    }
    auto decoder = make_decoder({data_.subspan(data_start, entry.compressed_size), entry.uncompressed_size});
    if (!decoder) return fail("i/o error: " + decoder.error().text);
    return std::unique_ptr<EntryReader>(
        std::make_unique<EntryStream>(std::move(*decoder), entry.uncompressed_size, entry.crc32));
}

}  // namespace velmora::zip
