#include "commands/incremental_update.hpp"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "commands/folder_compare.hpp"
#include "commands/install_download.hpp"
#include "commands/install_paths.hpp"
#include "commands/install_room.hpp"
#include "commands/running.hpp"
#include "platform/files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/names.hpp"
#include "platform/storage.hpp"

namespace velmora::commands {
namespace {

using Outcome = Result<std::optional<std::string>>;

// Past this share of the archive, pieces save too little over one download to be worth
// their requests and the reading of the local files.
constexpr std::uint64_t most_percent = 60;

Outcome full_download() { return std::optional<std::string>{}; }

// A failure before anything is written leaves the work to the full download, whose answer
// is then the install's own; a cancel is the player's answer.
Outcome full_download_unless_cancelled(const RunningCall& call, const Error& error) {
    if (call.cancelled()) return error;
    return full_download();
}

std::string joined(const std::string& folder, std::string_view relative) {
    return platform::without_trailing_separators(folder) + "/" + std::string(relative);
}

// Whether the archive's entries land on paths that unpacking treats one way only: no two
// entries on one path, no file where another entry needs a folder, no file name that ends
// with a separator. Otherwise the order of the writes decides, and the full download does.
bool plain_layout(const zip::Archive& archive, std::size_t expected_count) {
    std::set<std::string> files;
    std::set<std::string> folders;
    std::size_t file_entries = 0;
    for (const zip::Entry& entry : archive.entries()) {
        const auto relative = entry_relative_path(entry.name);
        if (!relative || relative->empty()) continue;
        const std::string key = platform::file_key(*relative);
        if (entry.is_folder) {
            folders.insert(platform::without_trailing_separators(key));
        } else {
            if (key.back() == '/' || !files.insert(key).second) return false;
            ++file_entries;
        }
        for (std::size_t slash = key.find('/'); slash != std::string::npos && slash + 1 < key.size();
             slash = key.find('/', slash + 1)) {
            folders.insert(key.substr(0, slash));
        }
    }
    if (file_entries != expected_count) return false;
    for (const std::string& file : files) {
        if (folders.contains(file)) return false;
    }
    return true;
}

// Whether every level above each file is a folder, or not there yet. A file or a link on
// the way makes the outcome depend on the order of the writes: the full download decides.
class Levels {
public:
    explicit Levels(const std::string& folder) : folder_(folder) {}

    bool plain(std::string_view relative) {
        for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
             slash = relative.find('/', slash + 1)) {
            std::string level(relative.substr(0, slash));
            if (known_.contains(level)) continue;
            const platform::ItemKind kind = platform::item_kind(joined(folder_, level));
            if (kind != platform::ItemKind::folder && kind != platform::ItemKind::nothing) return false;
            known_.insert(std::move(level));
        }
        return true;
    }

private:
    const std::string& folder_;
    std::set<std::string> known_;
};

struct Plan {
    std::vector<Expected> files;  // to fetch and write, in the archive's order
    bool full = false;            // the full download it is
};

// The entries whose files differ: first those that cannot match (missing, another size),
// which costs no reading, then the CRC-32 of the others, stopping as soon as the pieces to
// fetch pass the share of the archive where a full download is better.
Result<Plan> plan_update(const Context& ctx, const zip::Archive& archive, std::uint64_t archive_size,
                         const std::string& folder, const RunningCall& call) {
    const std::vector<Expected> files = expected_files(archive);
    if (!plain_layout(archive, files.size())) return Plan{{}, true};
    const std::vector<ByteSpan> records = records_of(archive, files);
    const std::uint64_t limit = archive_size / 100 * most_percent;
    std::uint64_t to_fetch = 0;
    std::vector<bool> wanted(files.size(), false);
    std::vector<std::size_t> to_read;
    Levels levels(folder);
    for (const zip::Entry& entry : archive.entries()) {
        if (!entry.is_folder) continue;
        const auto relative = entry_relative_path(entry.name);
        if (!relative || relative->empty()) continue;
        const std::string level = platform::without_trailing_separators(*relative);
        const platform::ItemKind kind = platform::item_kind(joined(folder, level));
        const bool open = kind == platform::ItemKind::folder || kind == platform::ItemKind::nothing;
        if (!open || !levels.plain(level)) return Plan{{}, true};
    }
    const auto want = [&](std::size_t i) {
        wanted[i] = true;
        to_fetch += records[i].end - records[i].first;
        return to_fetch <= limit;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!levels.plain(files[i].relative)) return Plan{{}, true};
        const std::string path = joined(folder, files[i].relative);
        const platform::ItemKind kind = platform::item_kind(path);
        // A folder where a file goes makes the installation fail: the full download says how.
        if (kind == platform::ItemKind::folder) return Plan{{}, true};
        const auto size = kind == platform::ItemKind::file ? platform::regular_file_size(path) : std::nullopt;
        if (size && *size == archive.entries()[files[i].index].uncompressed_size) {
            to_read.push_back(i);
        } else if (!want(i)) {
            return Plan{{}, true};
        }
    }
    CheckProgress reading(ctx.events, 0, &call);
    std::vector<std::byte> buffer(compare_read_bytes);
    for (const std::size_t i : to_read) {
        auto same = sound(folder, files[i], archive.entries()[files[i].index], reading, buffer);
        if (!same) return same.error();
        if (!*same && !want(i)) return Plan{{}, true};
    }
    Plan plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (wanted[i]) plan.files.push_back(files[i]);
    }
    return plan;
}

// Writes the planned entries and creates the archive's folders, in the archive's order as
// unpacking does, with the same install-progress counts.
Result<void> write_update(const zip::Archive& archive, const std::vector<Expected>& files,
                          platform::ContainedFolder& folder, InstallProgress& progress, const RunningCall& call) {
    const std::size_t entries = archive.entries().size();
    std::vector<std::byte> buffer(compare_read_bytes);
    auto next = files.begin();
    for (std::size_t i = 0; i < entries; ++i) {
        if (auto going = call.check(); !going) return going;
        if (auto sent = progress.unpacking(i, entries); !sent) return sent;
        const zip::Entry& entry = archive.entries()[i];
        if (entry.is_folder) {
            if (auto relative = entry_relative_path(entry.name)) {
                if (auto made = folder.create_folders(*relative); !made) return made;
            }
            continue;
        }
        if (next == files.end() || next->index != i) continue;
        if (auto written = write_entry(archive, *next, folder, buffer, &call); !written) return written;
        ++next;
    }
    if (auto going = call.check(); !going) return going;
    return progress.unpacking(entries, entries);
}

}  // namespace

Result<std::optional<std::string>> update_in_place(const Context& ctx, std::string_view url, const std::string& folder,
                                                   std::string_view stamp_text, InstallProgress& progress,
                                                   const RunningCall& call) {
    if (platform::item_kind(joined(folder, stamp_name)) != platform::ItemKind::file) return full_download();
    auto directory = read_directory(ctx, url, {.call = &call, .pinned = true, .progress = &progress});
    if (!directory) return full_download_unless_cancelled(call, directory.error());
    RemoteDirectory& remote = **directory;
    const std::uint64_t archive_size = remote.remote.bytes().size();

    // As for an installation: one writer at a time, and the folder compared under the lock.
    const auto held = platform::FolderLock::acquire(folder);
    if (!held) return full_download_unless_cancelled(call, held.error());
    auto plan = plan_update(ctx, remote.archive, archive_size, folder, call);
    if (!plan) return full_download_unless_cancelled(call, plan.error());
    if (plan->full) return full_download();
    if (auto fetched = fetch_records(remote, plan->files); !fetched) {
        return full_download_unless_cancelled(call, fetched.error());
    }

    auto contained = platform::ContainedFolder::open(folder);
    if (!contained) return full_download_unless_cancelled(call, contained.error());
    if (auto room = check_room(remote.archive, folder, stamp_text.size()); !room) return room.error();
    if (auto written = write_update(remote.archive, plan->files, *contained, progress, call); !written) {
        return written.error();
    }
    // The stamp goes last, so an interrupted update never records its version; running it
    // again finds the entries already written and fetches the rest.
    if (auto stamped = contained->write_file(stamp_name, stamp_text); !stamped) return stamped.error();
    return std::optional<std::string>("Installation terminée");
}

}  // namespace velmora::commands
