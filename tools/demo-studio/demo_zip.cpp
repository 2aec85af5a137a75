// velmora-demo-zip: packs a folder into a ZIP archive for the demo studio, with the
// method chosen (stored, deflate, zstd or lzma) and Unix permission bits recorded, so that
// unpacked demo games can be started. Archives stay under 4 GiB (no Zip64).
//
//   velmora-demo-zip OUT.zip METHOD DIR
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Method : std::uint16_t { stored = 0, deflate = 8, lzma = 14, zstd = 93 };

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

[[noreturn]] void die(const std::string& message) {
    std::cerr << "velmora-demo-zip: " << message << "\n";
    std::exit(1);
}

// Compresses one whole file, streaming, into `out`; returns the CRC-32.
class Compressor {
public:
    virtual ~Compressor() = default;
    virtual void feed(const char* data, std::size_t size, bool last, std::ofstream& out) = 0;
};

class StoredCompressor final : public Compressor {
public:
    void feed(const char* data, std::size_t size, bool, std::ofstream& out) override {
        out.write(data, static_cast<std::streamsize>(size));
    }
};

class DeflateCompressor final : public Compressor {
public:
    DeflateCompressor() {
        if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2 failed");
    }
    ~DeflateCompressor() override { deflateEnd(&z_); }
    void feed(const char* data, std::size_t size, bool last, std::ofstream& out) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        char buffer[1 << 16];
        int rc;
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
            out.write(buffer, static_cast<std::streamsize>(sizeof buffer - z_.avail_out));
        } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    }

private:
    z_stream z_{};
};

class ZstdCompressor final : public Compressor {
public:
    ZstdCompressor() : ctx_(ZSTD_createCCtx()) { ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 6); }
    ~ZstdCompressor() override { ZSTD_freeCCtx(ctx_); }
    void feed(const char* data, std::size_t size, bool last, std::ofstream& out) override {
        ZSTD_inBuffer in{data, size, 0};
        std::vector<char> buffer(ZSTD_CStreamOutSize());
        for (;;) {
            ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
            const std::size_t left = ZSTD_compressStream2(ctx_, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) die(ZSTD_getErrorName(left));
            out.write(buffer.data(), static_cast<std::streamsize>(o.pos));
            if (last ? left == 0 : in.pos == in.size) break;
        }
    }

private:
    ZSTD_CCtx* ctx_;
};

// LZMA in ZIP: 2 version bytes, a 16-bit properties size, the 5 properties bytes, then
// raw LZMA1 data ending with the end marker (general purpose bit 1).
class LzmaCompressor final : public Compressor {
public:
    explicit LzmaCompressor(std::ofstream& out) {
        if (lzma_lzma_preset(&options_, 6)) die("lzma preset");
        filters_[0] = {LZMA_FILTER_LZMA1, &options_};
        filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
        std::uint8_t props[5];
        if (lzma_properties_encode(filters_, props) != LZMA_OK) die("lzma properties");
        if (lzma_raw_encoder(&stream_, filters_) != LZMA_OK) die("lzma encoder");
        const char header[4] = {9, 20, 5, 0};
        out.write(header, 4);
        out.write(reinterpret_cast<const char*>(props), 5);
    }
    ~LzmaCompressor() override { lzma_end(&stream_); }
    void feed(const char* data, std::size_t size, bool last, std::ofstream& out) override {
        stream_.next_in = reinterpret_cast<const std::uint8_t*>(data);
        stream_.avail_in = size;
        std::uint8_t buffer[1 << 16];
        for (;;) {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            const lzma_ret rc = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) die("lzma_code failed");
            out.write(reinterpret_cast<const char*>(buffer),
                      static_cast<std::streamsize>(sizeof buffer - stream_.avail_out));
            if (last ? rc == LZMA_STREAM_END : stream_.avail_in == 0) break;
        }
    }

private:
    lzma_options_lzma options_{};
    lzma_filter filters_[2]{};
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

struct Written {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint32_t mode = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

std::string local_header(const Written& w) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, w.flags);
    put16(h, w.method);
    put16(h, 0);     // time
    put16(h, 0x21);  // date: 1980-01-01
    put32(h, w.crc);
    put32(h, w.compressed);
    put32(h, w.size);
    put16(h, static_cast<std::uint32_t>(w.name.size()));
    put16(h, 0);
    return h + w.name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora-demo-zip OUT.zip stored|deflate|zstd|lzma DIR\n";
        return 2;
    }
    const std::string method_name = argv[2];
    Method method;
    if (method_name == "stored")
        method = Method::stored;
    else if (method_name == "deflate")
        method = Method::deflate;
    else if (method_name == "zstd")
        method = Method::zstd;
    else if (method_name == "lzma")
        method = Method::lzma;
    else
        die("unknown method " + method_name);

    const fs::path root = argv[3];
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + std::string(argv[1]));
    std::vector<Written> written;
    std::vector<char> buffer(1 << 20);
    for (const auto& file : files) {
        Written w;
        w.name = fs::relative(file, root).generic_string();
        w.method = static_cast<std::uint16_t>(method);
        w.flags = 0x0800 | (method == Method::lzma ? 0x0002 : 0);
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) die("cannot stat " + file.string());
        w.mode = st.st_mode & 0777;
        w.offset = static_cast<std::uint32_t>(out.tellp());
        out << local_header(w);
        const auto data_start = out.tellp();

        std::unique_ptr<Compressor> compressor;
        switch (method) {
            case Method::stored:
                compressor = std::make_unique<StoredCompressor>();
                break;
            case Method::deflate:
                compressor = std::make_unique<DeflateCompressor>();
                break;
            case Method::zstd:
                compressor = std::make_unique<ZstdCompressor>();
                break;
            case Method::lzma:
                compressor = std::make_unique<LzmaCompressor>(out);
                break;
        }
        std::ifstream in(file, std::ios::binary);
        uLong crc = crc32(0, nullptr, 0);
        std::uint64_t total = 0;
        for (;;) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
            total += got;
            const bool last = got < buffer.size();
            compressor->feed(buffer.data(), got, last, out);
            if (last) break;
        }
        compressor.reset();
        const auto data_end = out.tellp();
        if (total > 0xFFFFFFF0ULL || data_end > 0xFFFFFFF0LL) die("archive too large for this tool");
        w.crc = static_cast<std::uint32_t>(crc);
        w.size = static_cast<std::uint32_t>(total);
        w.compressed = static_cast<std::uint32_t>(data_end - data_start);
        out.seekp(w.offset);
        out << local_header(w);
        out.seekp(data_end);
        written.push_back(w);
    }

    const auto directory_start = static_cast<std::uint32_t>(out.tellp());
    std::string directory;
    for (const auto& w : written) {
        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20);  // made on Unix
        put16(directory, 20);
        put16(directory, w.flags);
        put16(directory, w.method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, w.crc);
        put32(directory, w.compressed);
        put32(directory, w.size);
        put16(directory, static_cast<std::uint32_t>(w.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, (0100000u | w.mode) << 16);
        put32(directory, w.offset);
        directory += w.name;
    }
    out << directory;
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(written.size()));
    put16(end, static_cast<std::uint32_t>(written.size()));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    put32(end, directory_start);
    put16(end, 0);
    out << end;
    return out ? 0 : 1;
}
