// velmora-demo-zip: packs a folder into a ZIP archive for the demo studio, with the
// method chosen (stored, deflate, zstd or lzma) and Unix permission bits recorded, so that
// unpacked demo games can be started. Zip64 records are written when the archive needs them.
//
//   velmora-demo-zip OUT.zip METHOD DIR
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zip/writer/zip_writer.hpp"

namespace fs = std::filesystem;
namespace zw = velmora::zip_writer;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "velmora-demo-zip: " << message << "\n";
    std::exit(1);
}

using EntryMaker = zw::ZipEntrySpec (*)(std::string, std::string_view);

zw::ZipEntrySpec zstd_entry(std::string name, std::string_view content) {
    return zw::zstd_entry(std::move(name), {std::string(content)});
}

const std::map<std::string, EntryMaker> methods = {
    {"stored", &zw::stored_entry},
    {"deflate", &zw::deflated_entry},
    {"zstd", &zstd_entry},
    {"lzma", &zw::lzma_entry},
};

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) die("cannot read " + file.string());
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velmora-demo-zip OUT.zip stored|deflate|zstd|lzma DIR\n";
        return 2;
    }
    const auto method = methods.find(argv[2]);
    if (method == methods.end()) die(std::string("unknown method ") + argv[2]);

    const fs::path root = argv[3];
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());

    std::vector<zw::ZipEntrySpec> entries;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) die("cannot stat " + file.string());
        zw::ZipEntrySpec entry = method->second(fs::relative(file, root).generic_string(), read_whole(file));
        entry.flags |= 0x0800;  // UTF-8 names
        entry.made_by = (3 << 8) | 20;
        entry.external_attributes = (0100000u | (st.st_mode & 0777)) << 16;
        total += entry.data.size() + entry.uncompressed_size;
        entries.push_back(std::move(entry));
    }
    zw::ZipShape shape;
    shape.zip64 = total >= 0xFFFFFFFFu || entries.size() >= 0xFFFF;
    const std::string archive = zw::build_zip(entries, shape).bytes;

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + std::string(argv[1]));
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) die("cannot write " + std::string(argv[1]));
    return 0;
}
