#include "commands/install_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/install_paths.hpp"
#include "platform/os_error.hpp"

namespace velmora::commands {

namespace {

// Large pieces keep the write path to one system call per mebibyte.
constexpr std::size_t chunk_bytes = std::size_t{1} << 20;
// How far decoding may run ahead of the writes: pieces in flight and queued steps.
constexpr std::size_t chunk_count = 4;
constexpr std::size_t max_queued_steps = 256;

Result<void> make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    return {};
}

// True when nothing at all is at `path` (a dangling link counts as something).
bool nothing_at(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parent_of(const std::string& path) {
    const std::string trimmed = without_trailing_slashes(path);
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

// The process umask, read without changing it: umask(2) can only be read by setting it,
// which would race with file creation on other threads.
mode_t current_umask() {
    mode_t mask = 022;
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const std::string_view text(line);
        if (text.rfind("Umask:", 0) != 0) continue;
        const std::size_t first = text.find_first_not_of(" \t", 6);
        if (first == std::string_view::npos) break;
        unsigned value = 0;
        const auto parsed = std::from_chars(text.data() + first, text.data() + text.size(), value, 8);
        if (parsed.ec == std::errc{}) mask = static_cast<mode_t>(value & 0777u);
        break;
    }
    std::fclose(status);
    return mask;
}

Result<void> write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(platform::last_os_error_text());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> close_file(int fd) {
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return fail(platform::last_os_error_text());
    return {};
}

Result<int> open_for_writing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(platform::last_os_error_text());
    return fd;
}

// One step of the unpacking, in the order the disk must see it.
struct Step {
    enum class Kind { folder, open_file, data, close_file, failed, finished };
    Kind kind = Kind::finished;
    std::string path;                      // folder, open_file
    std::optional<std::uint32_t> mode;     // open_file
    std::size_t chunk = 0, length = 0;     // data
    std::string error;                     // failed
};

// Hands steps and filled chunks from the decoding thread to the writing one.
class StepQueue {
public:
    StepQueue() {
        for (std::size_t i = 0; i < chunk_count; ++i) {
            chunks_.emplace_back(new std::byte[chunk_bytes]);
            free_.push_back(i);
        }
    }

    std::byte* chunk(std::size_t index) { return chunks_[index].get(); }

    // Decoding side. Both answer false once the writer has stopped.
    bool push(Step step) {
        std::unique_lock lock(mutex_);
        to_decoder_.wait(lock, [&] { return stopped_ || steps_.size() < max_queued_steps; });
        if (stopped_) return false;
        steps_.push_back(std::move(step));
        to_writer_.notify_one();
        return true;
    }
    std::optional<std::size_t> take_chunk() {
        std::unique_lock lock(mutex_);
        to_decoder_.wait(lock, [&] { return stopped_ || !free_.empty(); });
        if (stopped_) return std::nullopt;
        const std::size_t index = free_.back();
        free_.pop_back();
        return index;
    }

    // Writing side.
    Step pop() {
        std::unique_lock lock(mutex_);
        to_writer_.wait(lock, [&] { return !steps_.empty(); });
        Step step = std::move(steps_.front());
        steps_.pop_front();
        to_decoder_.notify_one();
        return step;
    }
    void give_back(std::size_t index) {
        std::lock_guard lock(mutex_);
        free_.push_back(index);
        to_decoder_.notify_one();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        to_decoder_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable to_writer_;
    std::condition_variable to_decoder_;
    std::deque<Step> steps_;
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::vector<std::size_t> free_;
    bool stopped_ = false;
};

Step failed_step(std::string text) {
    Step step;
    step.kind = Step::Kind::failed;
    step.error = std::move(text);
    return step;
}

// Opens and decodes the entries in order, turning them into steps. Touches no file.
void decode_entries(const zip::Archive& archive, const std::string& folder, StepQueue& queue) {
    const std::vector<zip::Entry>& entries = archive.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        auto reader = archive.open_entry(i);
        if (!reader) {
            queue.push(failed_step(reader.error().text));
            return;
        }
        const std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative) continue;

        Step begin;
        begin.kind = entry.is_folder ? Step::Kind::folder : Step::Kind::open_file;
        begin.path = folder + '/' + *relative;
        begin.mode = entry.unix_mode;
        if (!queue.push(std::move(begin))) return;
        if (entry.is_folder) continue;

        for (bool ended = false; !ended;) {
            const std::optional<std::size_t> chunk = queue.take_chunk();
            if (!chunk) return;
            std::byte* const data = queue.chunk(*chunk);
            std::size_t filled = 0;
            while (filled < chunk_bytes) {
                auto got = (*reader)->read({data + filled, chunk_bytes - filled});
                if (!got) {
                    queue.give_back(*chunk);
                    queue.push(failed_step(got.error().text));
                    return;
                }
                if (*got == 0) {
                    ended = true;
                    break;
                }
                filled += *got;
            }
            if (filled == 0) {
                queue.give_back(*chunk);
            } else {
                Step piece;
                piece.kind = Step::Kind::data;
                piece.chunk = *chunk;
                piece.length = filled;
                if (!queue.push(std::move(piece))) return;
            }
        }
        Step end;
        end.kind = Step::Kind::close_file;
        if (!queue.push(std::move(end))) return;
    }
    queue.push(Step{});
}

// Carries out the steps on the disk, in order, until the end or the first failure.
class StepWriter {
public:
    explicit StepWriter(StepQueue& queue) : queue_(queue), umask_(current_umask()) {}
    ~StepWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    StepWriter(const StepWriter&) = delete;
    StepWriter& operator=(const StepWriter&) = delete;

    Result<void> run() {
        for (;;) {
            Step step = queue_.pop();
            switch (step.kind) {
                case Step::Kind::folder:
                    if (auto made = make_folders(without_trailing_slashes(step.path)); !made) return made;
                    break;
                case Step::Kind::open_file:
                    if (auto opened = open_file(step); !opened) return opened;
                    break;
                case Step::Kind::data: {
                    auto written = write_all(fd_, queue_.chunk(step.chunk), step.length);
                    queue_.give_back(step.chunk);
                    if (!written) return written;
                    break;
                }
                case Step::Kind::close_file: {
                    const int fd = std::exchange(fd_, -1);
                    if (auto closed = close_file(fd); !closed) return closed;
                    break;
                }
                case Step::Kind::failed:
                    return fail(std::move(step.error));
                case Step::Kind::finished:
                    return {};
            }
        }
    }

private:
    Result<void> open_file(const Step& step) {
        const std::string parent = parent_of(step.path);
        if (nothing_at(parent)) {
            if (auto made = make_folders(parent); !made) return made;
        }
        auto opened = open_for_writing(step.path);
        if (!opened) return opened.error();
        fd_ = *opened;
        if (step.mode) {
            // Only the permission bits, as the umask allows, and always writable by the
            // owner so that the next update can rewrite the file. Never setuid, setgid
            // or sticky.
            const auto mode = static_cast<mode_t>(((*step.mode & 0777u) & ~static_cast<unsigned>(umask_)) | 0200u);
            if (::fchmod(fd_, mode) != 0) return fail(platform::last_os_error_text());
        }
        return {};
    }

    StepQueue& queue_;
    mode_t umask_;
    int fd_ = -1;
};

}  // namespace

Result<void> prepare_install_folder(const std::string& folder) {
    if (folder.empty()) return fail(platform::os_error_text(ENOENT));
    if (!nothing_at(folder)) return {};
    return make_folders(without_trailing_slashes(folder));
}

Result<void> unpack_archive(const zip::Archive& archive, const std::string& folder) {
    StepQueue queue;
    const std::string root = without_trailing_slashes(folder);
    std::thread decoder;
    try {
        decoder = std::thread([&] { decode_entries(archive, root, queue); });
    } catch (const std::system_error& error) {
        return fail(platform::os_error_text(error.code().value()));
    }
    Result<void> outcome = StepWriter(queue).run();
    queue.stop();
    decoder.join();
    return outcome;
}

Result<void> write_small_file(const std::string& path, std::string_view content) {
    auto opened = open_for_writing(path);
    if (!opened) return opened.error();
    const int fd = *opened;
    if (auto written = write_all(fd, reinterpret_cast<const std::byte*>(content.data()), content.size()); !written) {
        ::close(fd);
        return written;
    }
    return close_file(fd);
}

}  // namespace velmora::commands
