// verify_game and repair_game, which players expect of a launcher: the install folder is
// compared with the archive's directory, read from the server's copy through Range
// requests, and only the entries found damaged are fetched again and rewritten. The names,
// skipped entries, decoders and contained writer are those of install_game, so a repaired
// folder holds exactly what a fresh installation would.
#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/folder_compare.hpp"
#include "commands/install_download.hpp"
#include "commands/install_paths.hpp"
#include "commands/install_unpack.hpp"
#include "commands/remote_archive.hpp"
#include "commands/running.hpp"
#include "commands/single_name.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/names.hpp"
#include "platform/storage.hpp"
#include "platform/tree.hpp"
#include "zip/archive.hpp"
#include "zip/crc.hpp"

namespace velmora::commands {
namespace {

constexpr std::uint64_t local_header_bytes = 30;

// A file's failure, with the file named: among thousands, the player must know which.
Error naming(const std::string& relative, const Error& error) { return fail("\"" + relative + "\": " + error.text); }

// Fetches the records of `files`. A directory may place a record inside another entry's
// data, so the next record is no bound to trust: once the local headers are there, each
// record is fetched as far as its own header and compressed size reach, and nothing is
// ever decoded from bytes that were not fetched.
Result<void> load_records(RemoteArchive& remote, const zip::Archive& archive, const std::vector<Expected>& files) {
    if (auto loaded = remote.load(records_of(archive, files), true); !loaded) return loaded;
    const std::span<const std::byte> bytes = remote.bytes();
    auto u16 = [&](std::uint64_t at) {
        return static_cast<std::uint64_t>(std::to_integer<unsigned>(bytes[at]) |
                                          std::to_integer<unsigned>(bytes[at + 1]) << 8);
    };
    std::vector<ByteSpan> extents;
    for (const Expected& file : files) {
        const std::uint64_t header = archive.locations()[file.index].header_offset;
        if (header + local_header_bytes > bytes.size()) continue;  // the reader refuses it
        const std::uint64_t data = header + local_header_bytes + u16(header + 26) + u16(header + 28);
        const std::uint64_t size = archive.entries()[file.index].compressed_size;
        const std::uint64_t end = std::min(archive.directory_start(), data + std::min(size, bytes.size()));
        extents.push_back({header, std::max(header, end)});
    }
    return remote.load(extents, true);
}

Result<void> write_entry_with(const zip::Archive& archive, const Expected& file, platform::ContainedFolder& folder,
                              std::span<std::byte> buffer, const RunningCall* call, zip::Inflate inflate) {
    auto reader = archive.open_entry(file.index, inflate);
    if (!reader) return reader.error();
    const bool tentative = (*reader)->tentative();
    auto output = folder.create_file(file.relative, archive.entries()[file.index].unix_mode);
    if (!output) return naming(file.relative, output.error());
    Result<void> written;
    for (;;) {
        if (call != nullptr) {
            if (auto going = call->check(); !going) return going;
        }
        auto got = (*reader)->read(buffer);
        if (!got) {
            written = got.error();
            break;
        }
        if (*got == 0) break;
        written = output->write(buffer.first(*got));
        if (!written) break;
    }
    if (written) written = output->close();
    // A fast reader's failure, or a write that failed behind it, is settled by writing the
    // entry again from the reference reading, as unpacking does, so a damaged entry leaves
    // the same text and bytes as an installation.
    if (!written && tentative) return write_entry_with(archive, file, folder, buffer, call, zip::Inflate::reference);
    return written;
}

}  // namespace

Result<std::unique_ptr<RemoteDirectory>> read_directory(const Context& ctx, std::string_view url,
                                                        RemoteReading reading) {
    auto remote = RemoteArchive::fetch_end(ctx, url, reading);
    if (!remote) return remote.error();
    if (!remote->whole()) {
        auto place = zip::Archive::locate_directory(remote->bytes());
        if (!place) return place.error();
        // The directory is held whole to be read; a server declaring one past the memory
        // budget is refused before it is asked for.
        const std::uint64_t budget = platform::memory_budget();
        if (place->end - place->start > budget) {
            return fail("archive too large: its central directory exceeds the limit of " + std::to_string(budget) +
                        " bytes");
        }
        std::vector<ByteSpan> spans{{place->start, place->end}};
        if (place->recorded_offset < place->start)
            spans.push_back({place->recorded_offset, place->recorded_offset + 4});
        if (auto loaded = remote->load(spans, false); !loaded) return loaded.error();
    }
    auto archive = zip::Archive::open(remote->bytes());
    if (!archive) return archive.error();
    return std::make_unique<RemoteDirectory>(RemoteDirectory{std::move(remote).value(), std::move(archive).value()});
}

// Every file entry that unpacking writes, the last one where several land on one file
// (unpacking writes them in order, so the last is what stays); paths the file system takes
// for one file ("A.txt" and "a.txt" on Windows) are one.
std::vector<Expected> expected_files(const zip::Archive& archive) {
    std::map<std::string, Expected> last;
    const auto& entries = archive.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto relative = entry_relative_path(entries[i].name);
        if (!relative || entries[i].is_folder) continue;
        std::string key = platform::file_key(*relative);
        last.insert_or_assign(std::move(key), Expected{i, std::move(*relative)});
    }
    std::vector<Expected> files;
    files.reserve(last.size());
    for (auto& [key, file] : last) files.push_back(std::move(file));
    std::sort(files.begin(), files.end(), [](const Expected& a, const Expected& b) { return a.index < b.index; });
    return files;
}

Result<void> CheckProgress::advance(std::uint64_t bytes) {
    if (call_ != nullptr) {
        if (auto going = call_->check(); !going) return going;
    }
    done_ += bytes;
    if (total_ == 0) return {};
    const double percent = static_cast<double>(done_) / static_cast<double>(total_) * 100.0;
    if (percent < sent_ + 0.1 && done_ != total_) return {};
    sent_ = percent;
    return events_.emit(progress_event, progress_payload(percent));
}

Result<bool> sound(const std::string& folder, const Expected& file, const zip::Entry& entry, CheckProgress& progress,
                   std::vector<std::byte>& buffer) {
    auto opened = platform::open_contained_file(folder, file.relative);
    if (!opened) return naming(file.relative, opened.error());
    if (!*opened || (*opened)->size() != entry.uncompressed_size) {
        if (auto moved = progress.advance(entry.uncompressed_size); !moved) return moved.error();
        return false;
    }
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    for (;;) {
        auto got = (*opened)->read(buffer);
        if (!got) return naming(file.relative, got.error());
        if (*got == 0) break;
        // A file that grows while it is read is compared no further than its size.
        const std::size_t counted =
            static_cast<std::size_t>(std::min<std::uint64_t>(*got, entry.uncompressed_size - read));
        crc = zip::crc32_update(crc, std::span<const std::byte>(buffer).first(counted));
        read += counted;
        if (auto moved = progress.advance(counted); !moved) return moved.error();
        if (read == entry.uncompressed_size) break;
    }
    if (read < entry.uncompressed_size) {
        if (auto moved = progress.advance(entry.uncompressed_size - read); !moved) return moved.error();
        return false;
    }
    return crc == entry.crc32;
}

// Each entry's whole record: from its local header to the next record or the directory,
// which covers the header, the data and any data descriptor; at least the fixed part of
// the local header, which says where the data begin.
std::vector<ByteSpan> records_of(const zip::Archive& archive, const std::vector<Expected>& files) {
    std::vector<std::uint64_t> starts;
    for (const zip::Archive::Location& location : archive.locations()) starts.push_back(location.header_offset);
    std::sort(starts.begin(), starts.end());
    std::vector<ByteSpan> spans;
    for (const Expected& file : files) {
        const std::uint64_t first = archive.locations()[file.index].header_offset;
        const auto next = std::upper_bound(starts.begin(), starts.end(), first);
        const std::uint64_t end = next != starts.end() ? *next : archive.directory_start();
        spans.push_back({first, std::max(end, first + local_header_bytes)});
    }
    return spans;
}

Result<void> fetch_records(RemoteDirectory& directory, const std::vector<Expected>& files) {
    if (directory.remote.whole() || files.empty()) return {};
    if (auto loaded = load_records(directory.remote, directory.archive, files); !loaded) return loaded;
    auto reopened = zip::Archive::open(directory.remote.bytes());
    if (!reopened) return reopened.error();
    directory.archive = std::move(reopened).value();
    return {};
}

Result<void> write_entry(const zip::Archive& archive, const Expected& file, platform::ContainedFolder& folder,
                         std::span<std::byte> buffer, const RunningCall* call) {
    return write_entry_with(archive, file, folder, buffer, call, zip::Inflate::fast);
}

namespace {

struct Damage {
    std::vector<Expected> files;
    std::uint64_t compressed_bytes = 0;
};

Result<Damage> find_damage(const Context& ctx, const zip::Archive& archive, const std::string& folder,
                           const RunningCall& call) {
    const std::vector<Expected> files = expected_files(archive);
    std::uint64_t total = 0;
    for (const Expected& file : files) total += archive.entries()[file.index].uncompressed_size;
    CheckProgress progress(ctx.events, total, &call);
    std::vector<std::byte> buffer(compare_read_bytes);
    Damage damage;
    for (const Expected& file : files) {
        const zip::Entry& entry = archive.entries()[file.index];
        auto ok = sound(folder, file, entry, progress, buffer);
        if (!ok) return ok.error();
        if (*ok) continue;
        damage.files.push_back(file);
        damage.compressed_bytes += entry.compressed_size;
    }
    return damage;
}

}  // namespace

// Both can be stopped with cancel_install, given the folder as the page names it for an
// install (the install root and installDir), and then fail as a cancelled install does.
Result<std::string> verify_game(const Context& ctx, std::string_view install_dir, std::string_view url) {
    if (!is_single_name(install_dir)) return fail(single_name_refusal("installDir", install_dir));
    const std::string folder = ctx.install_root + std::string(install_dir);
    const RunningCall call(folder, std::string(install_cancelled_text));
    auto directory = read_directory(ctx, url, {&call});
    if (!directory) return directory.error();
    auto damage = find_damage(ctx, (*directory)->archive, folder, call);
    if (!damage) return damage.error();
    nlohmann::json names = nlohmann::json::array();
    for (const Expected& file : damage->files) names.push_back((*directory)->archive.entries()[file.index].name);
    return nlohmann::json{{"damaged", std::move(names)}, {"compressedSize", damage->compressed_bytes}}.dump();
}

Result<std::string> repair_game(const Context& ctx, std::string_view install_dir, std::string_view url) {
    if (!is_single_name(install_dir)) return fail(single_name_refusal("installDir", install_dir));
    const std::string folder = ctx.install_root + std::string(install_dir);
    const RunningCall call(folder, std::string(install_cancelled_text));
    auto directory = read_directory(ctx, url, {&call});
    if (!directory) return directory.error();
    RemoteDirectory& remote = **directory;
    if (auto prepared = prepare_install_folder(folder); !prepared) return prepared.error();
    // Installs into the folder wait for the repair, and it for them, as installs do; the
    // folder is compared under the lock, so what an install wrote meanwhile is seen.
    const auto held = platform::FolderLock::acquire(folder);
    if (!held) return held.error();
    auto damage = find_damage(ctx, remote.archive, folder, call);
    if (!damage) return damage.error();
    if (!damage->files.empty()) {
        if (auto fetched = fetch_records(remote, damage->files); !fetched) return fetched.error();
        auto contained = platform::ContainedFolder::open(folder);
        if (!contained) return contained.error();
        std::vector<std::byte> buffer(compare_read_bytes);
        for (const Expected& file : damage->files) {
            if (auto written = write_entry(remote.archive, file, *contained, buffer, &call); !written) {
                return written.error();
            }
        }
    }
    return std::string("Réparation terminée");
}

}  // namespace velmora::commands
