// libFuzzer target for the archive reader: open an archive and read every entry to its end.
// Besides crashes and sanitizer reports it traps when an entry ends at a size other than
// the one recorded, which the reader must never let through.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(data), size};
    auto archive = velmora::zip::Archive::open(bytes);
    if (!archive) return 0;
    static std::vector<std::byte> buffer(std::size_t{1} << 16);
    // Recorded sizes may be huge; a bound on output keeps each input quick.
    std::uint64_t budget = std::uint64_t{8} << 20;
    for (std::size_t i = 0; i < archive->entries().size() && budget > 0; ++i) {
        auto reader = archive->open_entry(i);
        if (!reader) continue;
        std::uint64_t total = 0;
        for (;;) {
            auto n = (*reader)->read(buffer);
            if (!n) break;
            if (*n == 0) {
                if (total != archive->entries()[i].uncompressed_size) __builtin_trap();
                break;
            }
            if (*n > buffer.size()) __builtin_trap();
            total += *n;
            if (*n >= budget) {
                budget = 0;
                break;
            }
            budget -= *n;
        }
    }
    return 0;
}
