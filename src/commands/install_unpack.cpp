#include "commands/install_unpack.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/install_paths.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora::commands {

namespace {

// Large pieces keep the write path to one system call per mebibyte.
constexpr std::size_t chunk_bytes = std::size_t{1} << 20;
// How far decoding may run ahead of the writes: pieces in flight and queued steps.
constexpr std::size_t chunk_count = 4;
constexpr std::size_t max_queued_steps = 256;

// One step of the unpacking, in the order the disk must see it.
struct Step {
    enum class Kind { folder, open_file, data, close_file, failed, finished };
    Kind kind = Kind::finished;
    std::string path;                   // folder, open_file
    std::optional<std::uint32_t> mode;  // open_file
    std::size_t chunk = 0, length = 0;  // data
    std::string error;                  // failed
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
        begin.path = folder + platform::path_separator + *relative;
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
    explicit StepWriter(StepQueue& queue) : queue_(queue), umask_(platform::process_umask()) {}

    Result<void> run() {
        for (;;) {
            Step step = queue_.pop();
            switch (step.kind) {
                case Step::Kind::folder:
                    if (auto made = platform::create_folders(platform::without_trailing_separators(step.path)); !made) {
                        return made;
                    }
                    break;
                case Step::Kind::open_file:
                    if (auto opened = open_file(step); !opened) return opened;
                    break;
                case Step::Kind::data: {
                    auto written = file_->write({queue_.chunk(step.chunk), step.length});
                    queue_.give_back(step.chunk);
                    if (!written) return written;
                    break;
                }
                case Step::Kind::close_file: {
                    auto closed = file_->close();
                    file_.reset();
                    if (!closed) return closed;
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
        const std::string parent = platform::parent_folder(step.path);
        if (platform::nothing_at(parent)) {
            if (auto made = platform::create_folders(parent); !made) return made;
        }
        auto opened = platform::OutputFile::create(step.path);
        if (!opened) return opened.error();
        file_.emplace(std::move(opened).value());
        if (step.mode) return file_->apply_archive_mode(*step.mode, umask_);
        return {};
    }

    StepQueue& queue_;
    std::uint32_t umask_;
    std::optional<platform::OutputFile> file_;
};

}  // namespace

Result<void> prepare_install_folder(const std::string& folder) {
    if (folder.empty()) return fail(platform::os_error_text(ENOENT));
    if (!platform::nothing_at(folder)) return {};
    return platform::create_folders(platform::without_trailing_separators(folder));
}

Result<void> unpack_archive(const zip::Archive& archive, const std::string& folder) {
    StepQueue queue;
    const std::string root = platform::without_trailing_separators(folder);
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

}  // namespace velmora::commands
