// Extracts a ZIP archive from memory into a folder with the archive reader, the way an
// installation unpacks a game, and prints the output rate.
//   zip_extract ARCHIVE OUTDIR
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "zip/archive.hpp"

namespace {

namespace fs = std::filesystem;

// Loops because write may take fewer bytes than asked: if it takes 600000 of 1048576, the next
// turn offers the remaining 448576. On false, errno still holds the reason for the caller's
// perror.
bool write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zip_extract ARCHIVE OUTDIR\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    // The archive mapped from the page cache: in memory, as a downloaded archive is.
    const int archive_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (archive_fd < 0 || ::fstat(archive_fd, &info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // MAP_POPULATE reads the pages in now, so that disk reads count as load time and not as
    // extraction. mmap fails on a length of 0, so an empty file becomes an empty span and
    // Archive::open decides on it.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, archive_fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror(argv[1]);
        return 1;
    }
    const std::span<const std::byte> bytes{static_cast<const std::byte*>(mapped), size};
    const auto loaded = std::chrono::steady_clock::now();

    // Runs after the load mark, so opening the archive counts in the extraction time.
    auto archive = velmora::zip::Archive::open(bytes);
    if (!archive) {
        std::fprintf(stderr, "%s\n", archive.error().text.c_str());
        return 1;
    }
    const fs::path root = argv[2];
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    std::uint64_t written = 0;
    fs::path made;  // the last folder made: entries of one folder usually follow each other
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        const auto& entry = archive->entries()[i];
        const fs::path target = root / entry.name;
        if (entry.is_folder) {
            fs::create_directories(target);
            continue;
        }
        auto reader = archive->open_entry(i);
        if (!reader) {
            std::fprintf(stderr, "%s: %s\n", entry.name.c_str(), reader.error().text.c_str());
            return 1;
        }
        // For a/1, a/2, b/1 the folders are created twice, not three times. The first file always
        // gets here because made starts empty, which also creates OUTDIR itself.
        if (target.parent_path() != made) {
            fs::create_directories(target.parent_path());
            made = target.parent_path();
        }
        // O_TRUNC keeps the tail of a longer file from an earlier run out of the new one.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(target.c_str());
            return 1;
        }
        // A read of 0 bytes is the end of the entry; an error stops the whole run and leaves the
        // files written so far.
        for (;;) {
            auto n = (*reader)->read(buffer);
            if (!n) {
                std::fprintf(stderr, "%s: %s\n", entry.name.c_str(), n.error().text.c_str());
                return 1;
            }
            if (*n == 0) break;
            if (!write_all(fd, buffer.data(), *n)) {
                std::perror(target.c_str());
                return 1;
            }
            written += *n;
        }
        ::close(fd);
    }
    // Nothing is synced, so the time covers decoding and handing bytes to the kernel, not their
    // arrival on disk.
    const auto done = std::chrono::steady_clock::now();
    const double load_s = std::chrono::duration<double>(loaded - start).count();
    const double extract_s = std::chrono::duration<double>(done - loaded).count();
    // MB means 1e6 bytes of unpacked output: 500000000 bytes in 2 s print as 500.0 MB and 250.0
    // MB/s.
    std::printf("entries %zu, output %.1f MB, load %.3f s, extract %.3f s, %.1f MB/s\n", archive->entries().size(),
                static_cast<double>(written) / 1e6, load_s, extract_s, static_cast<double>(written) / 1e6 / extract_s);
    return 0;
}
