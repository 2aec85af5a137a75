#include "commands/install_unpack.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Decoded bytes travel in batches: a batch holds the steps of as many entries as fit in
// its data, so a game of many small files costs one hand-over per mebibyte rather than a
// few per file, and the writes stay one system call per file or per mebibyte.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;
constexpr std::size_t batch_steps = 1024;
// Batches in flight: how far decoding may run ahead of the writes.
constexpr std::size_t batch_count = 4;

// One step of the unpacking, in the order the disk must see it.
struct Step {
    enum class Kind : std::uint8_t { folder, open_file, data, close_file, failed };
    Kind kind = Kind::failed;
    std::optional<std::uint32_t> mode;  // open_file
    std::size_t offset = 0;             // data: where its bytes lie in the batch
    std::size_t length = 0;
    std::string text;  // folder, open_file: the relative path; failed: the error text
};

struct Batch {
    std::unique_ptr<std::byte[]> data{new std::byte[batch_bytes]};
    std::size_t used = 0;
    std::vector<Step> steps;
    bool last = false;  // nothing follows: the end of the archive or a failure
};

// Hands batches from the decoding thread to the writing one and back.
class BatchQueue {
public:
    BatchQueue() {
        for (Batch& batch : batches_) empty_.push_back(&batch);
    }

    // Decoding side: nullptr once the writer has stopped.
    Batch* take_empty() {
        std::unique_lock lock(mutex_);
        to_decoder_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
        if (stopped_) return nullptr;
        Batch* batch = empty_.back();
        empty_.pop_back();
        return batch;
    }
    void hand_over(Batch* batch) {
        std::lock_guard lock(mutex_);
        full_.push_back(batch);
        to_writer_.notify_one();
    }

    // Writing side.
    Batch* take_full() {
        std::unique_lock lock(mutex_);
        to_writer_.wait(lock, [&] { return !full_.empty(); });
        Batch* batch = full_.front();
        full_.pop_front();
        return batch;
    }
    void give_back(Batch* batch) {
        batch->used = 0;
        batch->steps.clear();
        batch->last = false;
        std::lock_guard lock(mutex_);
        empty_.push_back(batch);
        to_decoder_.notify_one();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        to_decoder_.notify_all();
    }

private:
    std::array<Batch, batch_count> batches_;
    std::mutex mutex_;
    std::condition_variable to_writer_;
    std::condition_variable to_decoder_;
    std::vector<Batch*> empty_;
    std::deque<Batch*> full_;
    bool stopped_ = false;
};

// Opens and decodes the entries in order, turning them into batches of steps. Touches no
// file. Returns early only when the writer has stopped.
class Decoder {
public:
    Decoder(const zip::Archive& archive, BatchQueue& queue) : archive_(archive), queue_(queue) {}

    void run() {
        batch_ = queue_.take_empty();
        if (batch_ == nullptr) return;
        const std::vector<zip::Entry>& entries = archive_.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!decode(i)) return;
        }
        finish();
    }

private:
    // False when the unpacking ends here (failure, or the writer stopped).
    bool decode(std::size_t index) {
        const zip::Entry& entry = archive_.entries()[index];
        auto reader = archive_.open_entry(index);
        if (!reader) return failed(reader.error().text);
        std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative) return true;
        if (entry.is_folder) return add({Step::Kind::folder, std::nullopt, 0, 0, std::move(*relative)});
        if (!add({Step::Kind::open_file, entry.unix_mode, 0, 0, std::move(*relative)})) return false;
        for (;;) {
            if (batch_->used == batch_bytes && !hand_over()) return false;
            auto got = (*reader)->read({batch_->data.get() + batch_->used, batch_bytes - batch_->used});
            if (!got) return failed(got.error().text);
            if (*got == 0) break;
            Step* last = batch_->steps.empty() ? nullptr : &batch_->steps.back();
            if (last != nullptr && last->kind == Step::Kind::data && last->offset + last->length == batch_->used) {
                last->length += *got;
            } else {
                batch_->steps.push_back({Step::Kind::data, std::nullopt, batch_->used, *got, {}});
            }
            batch_->used += *got;
        }
        return add({Step::Kind::close_file, std::nullopt, 0, 0, {}});
    }

    bool add(Step step) {
        batch_->steps.push_back(std::move(step));
        return batch_->steps.size() < batch_steps || hand_over();
    }

    bool hand_over() {
        queue_.hand_over(batch_);
        batch_ = queue_.take_empty();
        return batch_ != nullptr;
    }

    bool failed(std::string text) {
        batch_->steps.push_back({Step::Kind::failed, std::nullopt, 0, 0, std::move(text)});
        finish();
        return false;
    }

    void finish() {
        batch_->last = true;
        queue_.hand_over(batch_);
        batch_ = nullptr;
    }

    const zip::Archive& archive_;
    BatchQueue& queue_;
    Batch* batch_ = nullptr;
};

// Carries out the steps on the disk, in order, until the end or the first failure.
class Writer {
public:
    Writer(BatchQueue& queue, platform::ContainedFolder& folder) : queue_(queue), folder_(folder) {}

    Result<void> run() {
        for (;;) {
            Batch* batch = queue_.take_full();
            for (Step& step : batch->steps) {
                if (auto done = carry_out(*batch, step); !done) {
                    queue_.give_back(batch);
                    return done;
                }
            }
            const bool last = batch->last;
            queue_.give_back(batch);
            if (last) return {};
        }
    }

private:
    Result<void> carry_out(const Batch& batch, Step& step) {
        switch (step.kind) {
            case Step::Kind::folder:
                return folder_.create_folders(step.text);
            case Step::Kind::open_file: {
                auto opened = folder_.create_file(step.text, step.mode);
                if (!opened) return opened.error();
                file_.emplace(std::move(opened).value());
                return {};
            }
            case Step::Kind::data:
                return file_->write({batch.data.get() + step.offset, step.length});
            case Step::Kind::close_file: {
                auto closed = file_->close();
                file_.reset();
                return closed;
            }
            case Step::Kind::failed:
                return fail(std::move(step.text));
        }
        return {};
    }

    BatchQueue& queue_;
    platform::ContainedFolder& folder_;
    std::optional<platform::OutputFile> file_;
};

}  // namespace

Result<void> prepare_install_folder(const std::string& folder) {
    if (folder.empty()) return fail(platform::os_error_text(ENOENT));
    if (!platform::nothing_at(folder)) return {};
    return platform::create_folders(platform::without_trailing_separators(folder));
}

Result<void> unpack_archive(const zip::Archive& archive, platform::ContainedFolder& folder) {
    BatchQueue queue;
    std::thread decoder;
    try {
        decoder = std::thread([&] { Decoder(archive, queue).run(); });
    } catch (const std::system_error& error) {
        return fail(platform::os_error_text(error.code().value()));
    }
    Result<void> outcome = Writer(queue, folder).run();
    queue.stop();
    decoder.join();
    return outcome;
}

}  // namespace velmora::commands
