#include "commands/install_unpack.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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
// Batches in flight, shared by the decoding threads: how far decoding may run ahead of the
// writes. Enough for a second thread to get well into a large entry while the one before
// it is still being decoded and written.
constexpr std::size_t batch_count = 32;
// At most this many entries in one job, so a job's steps fit in a batch or two.
constexpr std::size_t entries_per_job = batch_steps / 4;
constexpr unsigned max_decoders = 8;

// One step of the unpacking, in the order the disk must see it.
struct Step {
    // redo: the file's entry came from a tentative reader that failed; the writer writes
    // it again from the reference reading, which settles it, in place of close_file.
    enum class Kind : std::uint8_t { folder, open_file, data, close_file, redo, failed };
    Kind kind = Kind::failed;
    std::optional<std::uint32_t> mode;  // open_file
    std::size_t offset = 0;             // data: where its bytes lie in the batch
    std::size_t length = 0;
    std::string text;        // folder, open_file: the relative path; failed: the error text
    std::size_t entry = 0;   // folder, open_file: the entry's index
    bool tentative = false;  // open_file: its reader is tentative
};

struct Batch {
    std::unique_ptr<std::byte[]> data;  // allocated when first used
    std::size_t used = 0;
    std::vector<Step> steps;
    std::size_t job = 0;
    bool ends_job = false;  // the job's last batch: its end, or a failure
};

// Consecutive entries that one thread decodes in order. Small entries are grouped so that
// one hand-over carries many of them; an entry of a batch's size or more is a job alone.
struct Job {
    std::size_t first = 0;
    std::size_t end = 0;
};

std::vector<Job> plan_jobs(const std::vector<zip::Entry>& entries) {
    std::vector<Job> jobs;
    std::uint64_t job_bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t size = entries[i].uncompressed_size;
        const bool joins =
            !jobs.empty() && jobs.back().end - jobs.back().first < entries_per_job && size <= batch_bytes - job_bytes;
        if (!joins) {
            jobs.push_back({i, i});
            job_bytes = 0;
        }
        jobs.back().end = i + 1;
        job_bytes += std::min<std::uint64_t>(size, batch_bytes);  // a large entry fills its job
    }
    return jobs;
}

// Hands batches from the decoding threads to the writing one and back. The writer takes
// the jobs in order; a thread decoding a later job may not take the last free batch, so
// the job being written can always go on and nothing waits in a circle.
class Pipeline {
public:
    explicit Pipeline(std::size_t job_count) : job_count_(job_count) {
        for (Batch& batch : batches_) free_.push_back(&batch);
    }

    // Decoding side: the next job to decode, none when all are taken, a failure made the
    // rest pointless, or the writer has stopped.
    std::optional<std::size_t> claim_job() {
        std::lock_guard lock(mutex_);
        if (stopped_ || next_job_ >= job_count_ || next_job_ > last_job_) return std::nullopt;
        return next_job_++;
    }
    // nullptr once the writer has stopped.
    Batch* take_empty(std::size_t job) {
        std::unique_lock lock(mutex_);
        to_decoders_.wait(lock, [&] { return stopped_ || free_.size() > (job == writing_ ? 0U : 1U); });
        if (stopped_) return nullptr;
        Batch* batch = free_.back();
        free_.pop_back();
        batch->job = job;
        return batch;
    }
    void hand_over(Batch* batch) {
        std::lock_guard lock(mutex_);
        ready_.push_back(batch);
        if (batch->job == writing_) to_writer_.notify_one();
    }
    // Nothing after `job` will be written: it ends in a failure.
    void ends_at(std::size_t job) {
        std::lock_guard lock(mutex_);
        last_job_ = std::min(last_job_, job);
    }

    // Writing side: the next batch of `job`, in the order it was decoded.
    Batch* take_full(std::size_t job) {
        std::unique_lock lock(mutex_);
        if (job != writing_) {
            writing_ = job;
            to_decoders_.notify_all();
        }
        auto found = ready_.end();
        to_writer_.wait(lock, [&] {
            found = std::find_if(ready_.begin(), ready_.end(), [&](const Batch* batch) { return batch->job == job; });
            return found != ready_.end();
        });
        Batch* batch = *found;
        ready_.erase(found);
        return batch;
    }
    void give_back(Batch* batch) {
        batch->used = 0;
        batch->steps.clear();
        batch->ends_job = false;
        std::lock_guard lock(mutex_);
        free_.push_back(batch);
        to_decoders_.notify_all();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        to_decoders_.notify_all();
    }

private:
    std::array<Batch, batch_count> batches_;
    const std::size_t job_count_;
    std::mutex mutex_;
    std::condition_variable to_writer_;
    std::condition_variable to_decoders_;
    std::vector<Batch*> free_;
    std::vector<Batch*> ready_;  // a job's batches in the order they were handed over
    std::size_t next_job_ = 0;
    std::size_t last_job_ = static_cast<std::size_t>(-1);
    std::size_t writing_ = 0;
    bool stopped_ = false;
};

// Opens and decodes jobs of entries, turning them into batches of steps. Touches no file.
// Several run at once, each on its own job.
class Decoder {
public:
    Decoder(const zip::Archive& archive, const std::vector<Job>& jobs, Pipeline& pipeline, zip::Inflate inflate)
        : archive_(archive), jobs_(jobs), pipeline_(pipeline), inflate_(inflate) {}

    void run() {
        while (const std::optional<std::size_t> job = pipeline_.claim_job()) {
            if (!decode_job(*job)) return;
        }
    }

private:
    // False when the unpacking ends here (failure, or the writer stopped).
    bool decode_job(std::size_t job) {
        job_ = job;
        batch_ = pipeline_.take_empty(job);
        if (batch_ == nullptr) return false;
        for (std::size_t i = jobs_[job].first; i < jobs_[job].end; ++i) {
            if (!decode(i)) return false;
        }
        finish_job();
        return true;
    }

    bool decode(std::size_t index) {
        const zip::Entry& entry = archive_.entries()[index];
        auto reader = archive_.open_entry(index, inflate_);
        if (!reader) return failed(reader.error().text);
        std::optional<std::string> relative = entry_relative_path(entry.name);
        if (!relative) return true;
        if (entry.is_folder) return add({Step::Kind::folder, std::nullopt, 0, 0, std::move(*relative), index});
        const bool tentative = (*reader)->tentative();
        if (!add({Step::Kind::open_file, entry.unix_mode, 0, 0, std::move(*relative), index, tentative})) return false;
        for (;;) {
            if (batch_->used == batch_bytes && !hand_over()) return false;
            if (!batch_->data) batch_->data = std::make_unique_for_overwrite<std::byte[]>(batch_bytes);
            auto got = (*reader)->read({batch_->data.get() + batch_->used, batch_bytes - batch_->used});
            // The writer settles it; the entries after it go on meanwhile.
            if (!got && tentative) return add({Step::Kind::redo, std::nullopt, 0, 0, {}});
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
        pipeline_.hand_over(batch_);
        batch_ = pipeline_.take_empty(job_);
        return batch_ != nullptr;
    }

    bool failed(std::string text) {
        batch_->steps.push_back({Step::Kind::failed, std::nullopt, 0, 0, std::move(text)});
        pipeline_.ends_at(job_);
        finish_job();
        return false;
    }

    void finish_job() {
        batch_->ends_job = true;
        pipeline_.hand_over(batch_);
        batch_ = nullptr;
    }

    const zip::Archive& archive_;
    const std::vector<Job>& jobs_;
    Pipeline& pipeline_;
    const zip::Inflate inflate_;
    std::size_t job_ = 0;
    Batch* batch_ = nullptr;
};

// Carries out the steps on the disk, job after job, until the end or the first failure.
// A file whose tentative reading failed, or could not be written, is written again from
// the reference reading, so the disk and the outcome are exactly what that reading gives.
class Writer {
public:
    Writer(Pipeline& pipeline, platform::ContainedFolder& folder, const zip::Archive& archive,
           const EntryHook& at_entry)
        : pipeline_(pipeline), folder_(folder), archive_(archive), at_entry_(at_entry) {}

    Result<void> run(std::size_t job_count) {
        for (std::size_t job = 0; job < job_count; ++job) {
            for (bool ends_job = false; !ends_job;) {
                Batch* batch = pipeline_.take_full(job);
                for (Step& step : batch->steps) {
                    if (auto done = carry_out(*batch, step); !done) {
                        pipeline_.give_back(batch);
                        return done;
                    }
                }
                ends_job = batch->ends_job;
                pipeline_.give_back(batch);
            }
        }
        return {};
    }

private:
    Result<void> carry_out(const Batch& batch, Step& step) {
        const bool starts_entry = step.kind == Step::Kind::folder || step.kind == Step::Kind::open_file;
        if (starts_entry && at_entry_) {
            if (auto going = at_entry_(step.entry); !going) return going;
        }
        switch (step.kind) {
            case Step::Kind::folder:
                return folder_.create_folders(step.text);
            case Step::Kind::open_file: {
                auto opened = folder_.create_file(step.text, step.mode);
                if (!opened) return opened.error();
                file_.emplace(std::move(opened).value());
                current_ = std::move(step);
                settled_ = false;
                return {};
            }
            case Step::Kind::data: {
                if (settled_) return {};
                auto written = file_->write({batch.data.get() + step.offset, step.length});
                if (written || !current_.tentative) return written;
                // The reference reading decides whether this write was ever due.
                settled_ = true;
                return write_from_reference();
            }
            case Step::Kind::close_file: {
                if (std::exchange(settled_, false)) return {};
                auto closed = file_->close();
                file_.reset();
                return closed;
            }
            case Step::Kind::redo:
                if (std::exchange(settled_, false)) return {};
                return write_from_reference();
            case Step::Kind::failed:
                return fail(std::move(step.text));
        }
        return {};
    }

    // Empties the current file and writes the entry as the reference reading gives it,
    // up to its end or its first failure, which is then the unpacking's.
    Result<void> write_from_reference() {
        auto closed = file_->close();
        file_.reset();
        if (!closed) return closed;
        auto opened = folder_.create_file(current_.text, current_.mode);
        if (!opened) return opened.error();
        file_.emplace(std::move(opened).value());
        auto reader = archive_.open_entry(current_.entry, zip::Inflate::reference);
        if (!reader) return reader.error();
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::byte[]>(batch_bytes);
        for (;;) {
            auto got = (*reader)->read({buffer_.get(), batch_bytes});
            if (!got) return got.error();
            if (*got == 0) break;
            if (auto written = file_->write({buffer_.get(), *got}); !written) return written;
        }
        closed = file_->close();
        file_.reset();
        return closed;
    }

    Pipeline& pipeline_;
    platform::ContainedFolder& folder_;
    const zip::Archive& archive_;
    const EntryHook& at_entry_;
    std::optional<platform::OutputFile> file_;
    Step current_;  // the open_file step of the file being written
    // The current file was written from the reference reading: its remaining steps are passed over.
    bool settled_ = false;
    std::unique_ptr<std::byte[]> buffer_;  // for the reference reading
};

unsigned decoder_count(std::size_t job_count) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>({cores, max_decoders, job_count}));
}

}  // namespace

Result<void> prepare_install_folder(const std::string& folder) {
    if (folder.empty()) return fail(platform::os_error_text(ENOENT));
    if (!platform::nothing_at(folder)) return {};
    return platform::create_folders(platform::without_trailing_separators(folder));
}

Result<void> unpack_archive(const zip::Archive& archive, platform::ContainedFolder& folder, zip::Inflate inflate,
                            const EntryHook& at_entry) {
    const std::vector<Job> jobs = plan_jobs(archive.entries());
    if (jobs.empty()) return {};
    Pipeline pipeline(jobs.size());
    std::vector<std::thread> decoders;
    for (unsigned i = decoder_count(jobs.size()); i > 0; --i) {
        try {
            decoders.emplace_back([&] { Decoder(archive, jobs, pipeline, inflate).run(); });
        } catch (const std::system_error& error) {
            // Fewer threads only decode more slowly; none cannot decode at all.
            if (decoders.empty()) return fail(platform::os_error_text(error.code().value()));
            break;
        }
    }
    Result<void> outcome = Writer(pipeline, folder, archive, at_entry).run(jobs.size());
    pipeline.stop();
    for (std::thread& decoder : decoders) decoder.join();
    return outcome;
}

}  // namespace velmora::commands
