/*
 * Builds ZIP archives in memory as byte strings. The entry makers each take plain content and
 * start from a stored entry, so the checksum and uncompressed size describe the plain bytes, then
 * swap in a method number and compressed data. The archive builder lays these entries out in
 * order: local headers with data, the central directory, then the end records, noting where each
 * header landed. Those positions can be handed to the in-place patch functions at the bottom to
 * overwrite header fields afterwards. A codec call that reports failure ends the process instead
 * of returning an error.
 */
#include "zip/writer/zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::zip_writer {
namespace {

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "zip writer: %s failed\n", what);
    std::abort();
}

// Writes the low 16 bits, least significant byte first, whatever the host byte order. Higher bits
// are dropped silently, so callers must pass values that fit or saturate them first. append32 and
// append64 build on this: 0x04034b50 comes out as 50 4b 03 04.
void append16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void append32(std::string& out, std::uint64_t v) {
    append16(out, v & 0xFFFF);
    append16(out, (v >> 16) & 0xFFFF);
}
void append64(std::string& out, std::uint64_t v) {
    append32(out, v & 0xFFFFFFFF);
    append32(out, v >> 32);
}

// The length counts only the body, not the four bytes of id and length before it.
std::string extra_field(std::uint16_t id, const std::string& body) {
    std::string out;
    append16(out, id);
    append16(out, body.size());
    return out + body;
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string raw_deflate(std::string_view bytes, int level, DeflateEnd end) {
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or checksum, which is the form
    // ZIP method 8 stores.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        give_up("deflateInit2");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool final_block = end == DeflateEnd::final_block;
    // Z_FINISH must report Z_STREAM_END, proving the whole stream fitted in the single output
    // buffer. Z_FULL_FLUSH leaves the stream open: it ends on a byte boundary without a final
    // block, so more deflate data can be appended, and success is Z_OK.
    if (deflate(&z, final_block ? Z_FINISH : Z_FULL_FLUSH) != (final_block ? Z_STREAM_END : Z_OK)) give_up("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Compresses each part into its own frame and joins the frames. A window_log of 0 leaves the
// window to the compression level.
std::string zstd_frames(const std::vector<std::string>& parts, int window_log) {
    std::string out;
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    for (const auto& part : parts) {
        // This reset also clears parameters, so level and window have to be set again for each
        // part.
        ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
        if (window_log != 0) {
            ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log);
        }
        // Streamed without a pledged size, so the frame header keeps the chosen window.
        std::string frame(ZSTD_compressBound(part.size()) + 64, '\0');
        ZSTD_inBuffer in{part.data(), part.size(), 0};
        ZSTD_outBuffer o{frame.data(), frame.size(), 0};
        // Starting with ZSTD_e_continue matters: if the first call were ZSTD_e_end, the library
        // would take the input size as known and could shrink the window to fit it.
        std::size_t rc = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_continue);
        // The return value is the number of bytes still to flush, so 0 means the frame is
        // complete.
        while (!ZSTD_isError(rc) && (rc = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end)) != 0) {}
        if (ZSTD_isError(rc)) give_up(ZSTD_getErrorName(rc));
        out.append(frame.data(), o.pos);
    }
    ZSTD_freeCCtx(ctx);
    return out;
}

ZipEntrySpec stored_entry(std::string name, std::string_view content) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.data = std::string(content);
    e.crc = crc32_of(content);
    e.uncompressed_size = content.size();
    return e;
}

ZipEntrySpec deflated_entry(std::string name, std::string_view content) {
    ZipEntrySpec e = stored_entry(std::move(name), content);
    e.method = 8;
    e.data = raw_deflate(content);
    return e;
}

std::string zip_lzma(std::string_view bytes) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6)) give_up("lzma_lzma_preset");
    // The LZMA_VLI_UNKNOWN entry terminates the filter chain.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t properties[5];
    if (lzma_properties_encode(filters, properties) != LZMA_OK) give_up("lzma_properties_encode");
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) give_up("lzma_raw_encoder");
    std::string out = {9, 20, 5, 0};  // made by LZMA SDK 9.20; 5 bytes of properties
    out.append(reinterpret_cast<const char*>(properties), sizeof properties);
    stream.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    stream.avail_in = bytes.size();
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (;;) {
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        // All input is supplied up front, so LZMA_FINISH is right from the first call. LZMA_OK
        // only means there is more to write, and the loop goes round with the buffer emptied.
        const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
        if (rc != LZMA_OK && rc != LZMA_STREAM_END) give_up("lzma_code");
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        if (rc == LZMA_STREAM_END) break;
    }
    lzma_end(&stream);
    return out;
}

ZipEntrySpec lzma_entry(std::string name, std::string_view content) {
    ZipEntrySpec e = stored_entry(std::move(name), content);
    e.method = 14;
    // Bit 1 tells readers of method 14 that the data ends with an end-of-stream marker, which the
    // raw LZMA1 encoder writes.
    e.flags = 0x0002;
    e.data = zip_lzma(content);
    return e;
}

ZipEntrySpec zstd_entry(std::string name, const std::vector<std::string>& parts) {
    std::string content;
    // Checksum and size must cover the joined parts, since the frames decode one after another
    // into a single file.
    for (const auto& p : parts) content += p;
    ZipEntrySpec e = stored_entry(std::move(name), content);
    e.method = 93;
    e.data = zstd_frames(parts);
    return e;
}

// Names, checksums, uncompressed sizes and extras are written as the specs give them, without
// checking them against the data; only the compressed size is measured here.
BuiltZip build_zip(const std::vector<ZipEntrySpec>& entries, const ZipShape& shape) {
    BuiltZip built;
    std::string& out = built.bytes;
    out = shape.prefix;
    // Offsets recorded in the archive are positions minus base, while those returned in BuiltZip
    // are positions in the full string. With a 100-byte prefix not included, the first entry is
    // recorded at 0 but reported at 100.
    const std::uint64_t base = shape.offsets_include_prefix ? 0 : shape.prefix.size();
    const std::uint64_t sat32 = 0xFFFFFFFF;

    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries) {
        const bool descriptor = e.descriptor != ZipEntrySpec::Descriptor::none;
        // Bit 3 announces that checksum and sizes follow the data, so the local header carries
        // zeros for them.
        const std::uint16_t flags = descriptor ? static_cast<std::uint16_t>(e.flags | 8) : e.flags;
        offsets.push_back(out.size() - base);
        built.local_offsets.push_back(out.size());
        std::string local_extra = e.local_extra;
        if (shape.zip64 && !descriptor) {
            std::string body;
            // The zip64 field puts the uncompressed size first, the reverse of the fixed header
            // fields.
            append64(body, e.uncompressed_size);
            append64(body, e.data.size());
            local_extra.insert(0, extra_field(0x0001, body));
        }
        append32(out, 0x04034b50);
        append16(out, shape.zip64 ? 45 : 20);
        append16(out, flags);
        append16(out, e.method);
        append16(out, 0);     // time
        append16(out, 0x21);  // date: 1980-01-01
        append32(out, descriptor ? 0 : e.crc);
        // The saturated value sends readers to the zip64 extra field for the real size.
        append32(out, descriptor ? 0 : shape.zip64 ? sat32 : e.data.size());
        append32(out, descriptor ? 0 : shape.zip64 ? sat32 : e.uncompressed_size);
        append16(out, e.name.size());
        append16(out, local_extra.size());
        out += e.name;
        out += local_extra;
        out += e.data;
        if (descriptor) {
            if (e.descriptor == ZipEntrySpec::Descriptor::with_signature) append32(out, 0x08074b50);
            append32(out, e.crc);
            if (shape.zip64) {
                append64(out, e.data.size());
                append64(out, e.uncompressed_size);
            } else {
                append32(out, e.data.size());
                append32(out, e.uncompressed_size);
            }
        }
    }

    const std::uint64_t directory_offset = out.size() - base;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const bool descriptor = e.descriptor != ZipEntrySpec::Descriptor::none;
        std::string extra = e.central_extra;
        if (shape.zip64) {
            std::string body;
            append64(body, e.uncompressed_size);
            append64(body, e.data.size());
            // The central copy adds the local header offset as a third value, matching the
            // saturated offset field below.
            append64(body, offsets[i]);
            extra.insert(0, extra_field(0x0001, body));
        }
        built.central_offsets.push_back(out.size());
        append32(out, 0x02014b50);
        append16(out, e.made_by);
        append16(out, shape.zip64 ? 45 : 20);
        append16(out, descriptor ? e.flags | 8 : e.flags);
        append16(out, e.method);
        append16(out, 0);
        // 0x21 is 1 << 5 for January plus day 1, with year bits 0 meaning 1980; it must agree with
        // the local header.
        append16(out, 0x21);
        append32(out, e.crc);
        append32(out, shape.zip64 ? sat32 : e.data.size());
        append32(out, shape.zip64 ? sat32 : e.uncompressed_size);
        append16(out, e.name.size());
        append16(out, extra.size());
        append16(out, 0);  // comment
        append16(out, e.disk);
        append16(out, 0);  // internal attributes
        append32(out, e.external_attributes);
        append32(out, shape.zip64 ? sat32 : offsets[i]);
        out += e.name;
        out += extra;
    }
    // directory_offset already excludes base, so base is removed here too. With base 100 and a
    // directory spanning bytes 500 to 620, the offset is 400 and the size 120.
    const std::uint64_t directory_size = out.size() - base - directory_offset;

    if (shape.zip64) {
        const std::uint64_t record = out.size() - base;
        append32(out, 0x06064b50);
        // Counts the bytes after this field: two 2-byte versions, two 4-byte disk numbers and four
        // 8-byte values, 4 + 8 + 32 = 44.
        append64(out, 44);
        append16(out, 45);
        append16(out, 45);
        append32(out, shape.end_disk);
        append32(out, shape.end_disk);
        append64(out, entries.size());
        append64(out, entries.size());
        append64(out, directory_size);
        append64(out, directory_offset);
        append32(out, 0x07064b50);
        append32(out, 0);
        // The locator points back at the zip64 end record, so its offset had to be taken before
        // the signature was appended.
        append64(out, record);
        append32(out, 1);
    }
    built.end_offset = out.size();
    append32(out, 0x06054b50);
    append16(out, shape.zip64 ? 0xFFFF : shape.end_disk);
    append16(out, shape.zip64 ? 0xFFFF : shape.end_disk);
    append16(out, shape.zip64 ? 0xFFFF : entries.size());
    append16(out, shape.zip64 ? 0xFFFF : entries.size());
    append32(out, shape.zip64 ? sat32 : directory_size);
    append32(out, shape.zip64 ? sat32 : directory_offset);
    append16(out, shape.comment.size());
    out += shape.comment;
    // Trailing bytes lie outside the comment length, so they follow the archive proper.
    out += shape.trailing;
    return built;
}

// Overwrites two bytes in place, low byte first, without changing the length. Indexing is
// unchecked, so at + 1 must lie inside the string; put32 needs at + 3 inside.
void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace velmora::zip_writer
