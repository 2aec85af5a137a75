// An install folder compared with a game's archive read from its server, and the entries
// found wanting fetched and written again: the parts shared by verify_game, repair_game
// and the update that fetches only what changed. Names, skipped entries, decoders and the
// contained writer are those of install_game, so what they write is what it would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.hpp"
#include "commands/remote_archive.hpp"
#include "core/result.hpp"
#include "platform/files.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

class RunningCall;

inline constexpr std::size_t compare_read_bytes = std::size_t{1} << 20;

// The archive as the server holds it, read as far as its directory.
struct RemoteDirectory {
    RemoteArchive remote;
    zip::Archive archive;
};

Result<std::unique_ptr<RemoteDirectory>> read_directory(const Context& ctx, std::string_view url,
                                                        RemoteReading reading = {});

// A file the installation would have written, by its entry.
struct Expected {
    std::size_t index;
    std::string relative;
};

// Every file entry that unpacking writes, the last one where several land on one file
// (unpacking writes them in order, so the last is what stays); paths the file system takes
// for one file ("A.txt" and "a.txt" on Windows) are one. In the archive's order.
std::vector<Expected> expected_files(const zip::Archive& archive);

// "download-progress" while files are read: the percent of the bytes to check, sent when
// it has moved by a tenth of a percent or reached the end; none when `total` is 0. With
// `call`, a cancel ends the reading.
class CheckProgress {
public:
    CheckProgress(EventSink& events, std::uint64_t total, const RunningCall* call = nullptr)
        : events_(events), total_(total), call_(call) {}

    Result<void> advance(std::uint64_t bytes);

private:
    EventSink& events_;
    std::uint64_t total_;
    const RunningCall* call_;
    std::uint64_t done_ = 0;
    double sent_ = -1;
};

// Whether the file on disk is what the entry would have written: there, of its size, of
// its CRC-32. `buffer` is scratch space.
Result<bool> sound(const std::string& folder, const Expected& file, const zip::Entry& entry, CheckProgress& progress,
                   std::vector<std::byte>& buffer);

// Each entry's whole record, from its local header to the next record or the directory,
// in the order of `files`.
std::vector<ByteSpan> records_of(const zip::Archive& archive, const std::vector<Expected>& files);

// Fetches the records of `files`, then reads the directory again over them, so that the
// reader's checks across entries see them.
Result<void> fetch_records(RemoteDirectory& directory, const std::vector<Expected>& files);

// Writes one entry through the contained writer, as unpacking would; with `call`, a cancel
// ends it between two reads.
Result<void> write_entry(const zip::Archive& archive, const Expected& file, platform::ContainedFolder& folder,
                         std::span<std::byte> buffer, const RunningCall* call = nullptr);

}  // namespace velmora::commands
