#include "commands/kept_download.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/storage.hpp"
#include "zip/crc.hpp"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;

// The head: this magic, the head's length (4 bytes), the total (8), the address and the
// validator (each a 4-byte length and its bytes), and the CRC-32 of all before it (4);
// numbers little-endian. The body's bytes follow.
constexpr std::string_view magic = "VLMKEPT1";
constexpr std::uint64_t most_head_bytes = std::uint64_t{1} << 20;
constexpr std::string_view name_prefix = "download-";
constexpr std::string_view name_suffix = ".part";

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])} << (8 * i);
    return value;
}

std::uint32_t crc_of(std::string_view bytes) {
    return zip::crc32_update(0, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string encode_head(std::string_view url, std::string_view validator, std::uint64_t total) {
    std::string head(magic);
    const std::size_t length = magic.size() + 4 + 8 + 4 + url.size() + 4 + validator.size() + 4;
    put(head, length, 4);
    put(head, total, 8);
    put(head, url.size(), 4);
    head += url;
    put(head, validator.size(), 4);
    head += validator;
    put(head, crc_of(head), 4);
    return head;
}

// The text of a path as std::filesystem takes it, UTF-8 on every system.
fs::path path_of(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

std::string kept_download_name(std::string_view url) {
    // The head names the address, so two addresses that share a digest only take turns with
    // one file.
    return std::string(name_prefix) + stable_digest_hex(url) + std::string(name_suffix);
}

std::optional<KeptDownload> KeptDownload::open(const std::string& folder, std::string_view url) {
    KeptDownload kept(folder + kept_download_name(url), std::string(url));
    // Nothing kept: the file is made once a body worth keeping begins.
    if (!platform::regular_file_size(kept.path_)) return kept;
    auto file = platform::LockedFile::open(kept.path_);
    if (!file || !*file) return std::nullopt;
    kept.file_ = std::move(**file);
    kept.read_head();
    return kept;
}

KeptDownload::KeptDownload(KeptDownload&& other) noexcept
    : file_(std::exchange(other.file_, std::nullopt)),
      path_(std::move(other.path_)),
      url_(std::move(other.url_)),
      head_bytes_(other.head_bytes_),
      prefix_(std::exchange(other.prefix_, std::nullopt)),
      keeping_(std::exchange(other.keeping_, false)) {}

KeptDownload::~KeptDownload() {
    if (file_ && !keeping_ && !prefix_) remove();
}

void KeptDownload::read_head() {
    const auto size = file_->size();
    if (!size || *size < magic.size() + 4) return;
    std::string start(magic.size() + 4, '\0');
    if (!file_->read(0, std::as_writable_bytes(std::span(start.data(), start.size())))) return;
    const std::uint64_t length = get(start, magic.size(), 4);
    if (std::string_view(start).substr(0, magic.size()) != magic || length > most_head_bytes || length > *size ||
        length < start.size() + 8 + 4 + 4 + 4) {
        return;
    }
    std::string head(static_cast<std::size_t>(length), '\0');
    if (!file_->read(0, std::as_writable_bytes(std::span(head.data(), head.size())))) return;
    if (crc_of(std::string_view(head).substr(0, head.size() - 4)) != get(head, head.size() - 4, 4)) return;
    std::size_t at = start.size();
    const std::uint64_t total = get(head, at, 8);
    at += 8;
    const std::uint64_t url_bytes = get(head, at, 4);
    at += 4;
    if (url_bytes > head.size() - 4 - 4 - at || std::string_view(head).substr(at, url_bytes) != url_) return;
    at += url_bytes;
    const std::uint64_t validator_bytes = get(head, at, 4);
    at += 4;
    if (validator_bytes != head.size() - 4 - at || validator_bytes == 0) return;
    net::BodyPrefix prefix{*size - length, total, head.substr(at, validator_bytes)};
    if (prefix.total == 0 || prefix.held == 0) return;
    if (prefix.held >= prefix.total) {
        prefix.held = prefix.total - 1;
        if (!file_->resize(length + prefix.held)) return;
    }
    head_bytes_ = length;
    prefix_ = std::move(prefix);
}

Result<void> KeptDownload::read(std::uint64_t offset, std::span<std::byte> into) const {
    return file_->read(head_bytes_ + offset, into);
}

void KeptDownload::start(std::string_view validator, std::optional<std::uint64_t> total) {
    prefix_.reset();
    keeping_ = false;
    if (validator.empty() || !total || *total == 0) return remove();
    // Kept only with room for it beside a body spilled to the same file system: keeping
    // must never be what fills the disk under the download.
    const std::string folder = path_.substr(0, path_.find_last_of("/\\"));
    if (!platform::create_folders(folder)) return remove();
    const auto space = platform::file_system_space(folder);
    if (!space || space->free_bytes / 2 < *total) return remove();
    if (!file_) {
        auto file = platform::LockedFile::open(path_);
        // Another call took the name meanwhile: it keeps, this one does not.
        if (!file || !*file) return;
        file_ = std::move(**file);
    }
    if (!file_->resize(0)) return remove();
    // The head goes in one write before any body byte; a kill inside it fails its check.
    const std::string head = encode_head(url_, validator, *total);
    if (!file_->append(std::as_bytes(std::span(head.data(), head.size())))) return remove();
    head_bytes_ = head.size();
    keeping_ = true;
}

void KeptDownload::resume() {
    if (prefix_) keeping_ = true;
}

void KeptDownload::append(std::span<const std::byte> bytes) {
    // Keeping is a help, never a condition: a file that cannot grow just goes.
    if (keeping_ && !file_->append(bytes)) remove();
}

void KeptDownload::remove() {
    keeping_ = false;
    prefix_.reset();
    if (file_) (void)file_->remove();
    file_.reset();
}

void sweep_kept_downloads(const std::string& folder, const KeptLimits& limits) {
    struct Part {
        std::string path;
        std::uint64_t size;
        fs::file_time_type written;
    };
    std::vector<Part> parts;
    std::error_code error;
    const auto oldest_kept = fs::file_time_type::clock::now() - limits.max_age;
    const auto take = [](const std::string& path) {
        auto file = platform::LockedFile::open(path);
        if (!file || !*file) return false;
        return static_cast<bool>((*file)->remove());
    };
    for (auto it = fs::directory_iterator(path_of(folder), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::u8string spelled = it->path().filename().u8string();
        const std::string name(spelled.begin(), spelled.end());
        if (!name.starts_with(name_prefix) || !name.ends_with(name_suffix) || !it->is_regular_file(error)) continue;
        Part part{folder + name, it->file_size(error), it->last_write_time(error)};
        if (error) {
            error.clear();
            continue;
        }
        if (part.written < oldest_kept && take(part.path)) continue;
        parts.push_back(std::move(part));
    }
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    for (const Part& part : parts) {
        total += part.size;
        largest = std::max(largest, part.size);
    }
    const std::uint64_t most = std::max(limits.min_total, 2 * largest);
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.written < b.written; });
    for (const Part& part : parts) {
        if (total <= most) break;
        if (take(part.path)) total -= part.size;
    }
}

}  // namespace velmora::commands
