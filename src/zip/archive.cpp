#include "zip/archive.hpp"

namespace velmora::zip {

struct Archive::Location {};

Result<Archive> Archive::open(std::span<const std::byte>) { return fail("invalid Zip archive: reader not built yet"); }
Result<std::unique_ptr<EntryReader>> Archive::open_entry(std::size_t) const { return fail("invalid Zip archive: reader not built yet"); }

}  // namespace velmora::zip
