#include "zip/entry_reading.hpp"

#include <vector>

namespace velmora::test {

Result<std::string> read_entry(const zip::Archive& archive, std::size_t index, std::size_t chunk) {
    auto reader = archive.open_entry(index);
    if (!reader) return reader.error();
    std::string out;
    std::vector<std::byte> buffer(chunk);
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n) return n.error();
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

}  // namespace velmora::test
