// The unpacking half of install_game: every entry of an opened archive written into an
// install folder, in central-directory order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "platform/files.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

// Creates `folder` with its parents when nothing is there yet; an existing one is reused.
Result<void> prepare_install_folder(const std::string& folder);

// Writes the entries of `archive` beneath `folder`. Names that lead outside, and an entry
// at the stamp's name, are skipped; the first failure ends the work with its text, and
// what was written stays. Entries are decoded ahead of the file writes on one thread per
// core, several small entries to a hand-over, while the disk sees exactly the operations,
// in exactly the order, of doing one entry after the other. Deflate entries go through
// the fast decoder; one it cannot vouch for is written again through the reference, so a
// damaged entry leaves the text and the bytes of Inflate::reference, which the unpacking
// can also be asked to use throughout. `at_entry`, when given, is asked before each entry
// is written, with the count of entries before it; its error ends the unpacking there.
using EntryHook = std::function<Result<void>(std::size_t unpacked)>;
Result<void> unpack_archive(const zip::Archive& archive, platform::ContainedFolder& folder,
                            zip::Inflate inflate = zip::Inflate::fast, const EntryHook& at_entry = {});

}  // namespace velmora::commands
