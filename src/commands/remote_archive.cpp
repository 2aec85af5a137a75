#include "commands/remote_archive.hpp"

#include <algorithm>
#include <chrono>

#include "commands/running.hpp"
#include "net/fetch.hpp"
#include "zip/archive.hpp"

namespace velmora::commands {

// A body must bring, on average, this much per stall period of the fetch: its silence limit
// alone lets a server that trickles a byte now and then hold a check up for days. A body
// of N bytes is so given at most the stall time limit times (1 + N / this).
constexpr std::uint64_t bytes_per_stall_period = std::uint64_t{64} << 10;

// Receives one answer: for the first request it decides between pieces and the whole
// archive; later answers must be exactly the span asked for.
class RemoteArchive::RangeSink final : public net::BodySink {
public:
    RangeSink(RemoteArchive& archive, const ByteSpan* asked) : archive_(archive), asked_(asked) {}

    // The progress of a load(): `done` of `total` bytes, shared by the load's requests.
    void report_to(std::uint64_t* done, std::uint64_t total) {
        done_ = done;
        total_ = total;
    }

    Result<void> on_head(const net::ResponseHead& head) override {
        started_ = std::chrono::steady_clock::now();
        if (asked_ == nullptr && head.status != 206 && archive_.reading_.whole_allowed && !archive_.reading_.pinned) {
            // Not a piece: a server without Range support sends the whole archive, which
            // is taken as it comes, like install_game takes it (any status). A 416 says
            // the archive is empty; its body is not the archive.
            archive_.whole_ = std::make_unique<ArchiveDownload>(archive_.ctx_->events);
            discard_ = head.status == 416;
            return discard_ ? Result<void>{} : archive_.whole_->on_head(head);
        }
        const auto range = net::parse_content_range(head.content_range);
        if (head.status != 206 || !range || !range->first) return refused();
        if (archive_.reading_.pinned) {
            const std::string validator = net::range_validator(head);
            if (validator.empty() || (asked_ != nullptr && validator != archive_.validator_)) return refused();
            archive_.validator_ = validator;
        }
        if (asked_ == nullptr) {
            const std::uint64_t window = zip::Archive::end_records_window;
            const std::uint64_t first = range->total > window ? range->total - window : 0;
            if (*range->first != first || *range->last + 1 != range->total) return refused();
            auto sparse = platform::SparseBuffer::create(range->total);
            if (!sparse) return sparse.error();
            archive_.sparse_ = std::move(sparse).value();
        } else if (*range->first != asked_->first || *range->last + 1 != asked_->end ||
                   range->total != archive_.sparse_.bytes().size()) {
            return refused();
        }
        first_ = *range->first;
        at_ = first_;
        end_ = *range->last + 1;
        return {};
    }

    Result<void> on_body(std::span<const std::byte> piece) override {
        if (auto going = still_wanted(); !going) return going;
        body_bytes_ += piece.size();
        const auto allowed = std::chrono::seconds(archive_.ctx_->fetch.stall_timeout_seconds) *
                             (1 + static_cast<long double>(body_bytes_) / bytes_per_stall_period);
        if (std::chrono::steady_clock::now() - started_ > allowed) return fail("request or response body error");
        if (archive_.whole_ != nullptr) return discard_ ? Result<void>{} : archive_.whole_->on_body(piece);
        if (piece.size() > end_ - at_) return refused();
        if (auto written = archive_.sparse_.write(at_, piece); !written) return written;
        at_ += piece.size();
        archive_.received_ += piece.size();
        if (done_ != nullptr && total_ > 0) {
            *done_ += piece.size();
            const double percent = static_cast<double>(*done_) / static_cast<double>(total_) * 100.0;
            if (auto sent = archive_.ctx_->events.emit(progress_event, progress_payload(percent)); !sent) return sent;
            if (archive_.reading_.progress != nullptr) return archive_.reading_.progress->updating(*done_, total_);
        }
        return {};
    }

    Result<void> keep_going() override {
        if (auto going = still_wanted(); !going) return going;
        if (archive_.reading_.progress != nullptr) return archive_.reading_.progress->flush();
        return {};
    }

    // After the transfer: a piece must have come whole.
    Result<void> finish() {
        if (archive_.whole_ != nullptr) {
            if (discard_) return {};
            auto body = archive_.whole_->finish();
            if (!body) return body.error();
            archive_.whole_bytes_ = *body;
            return {};
        }
        if (at_ != end_) return refused();
        archive_.loaded_.push_back({first_, end_});
        return {};
    }

private:
    Error refused() const { return fail(net::range_error_text(archive_.url_)); }

    Result<void> still_wanted() const {
        if (archive_.reading_.call != nullptr) return archive_.reading_.call->check();
        return {};
    }

    RemoteArchive& archive_;
    const ByteSpan* asked_;
    bool discard_ = false;
    std::uint64_t first_ = 0;
    std::uint64_t at_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t* done_ = nullptr;
    std::uint64_t total_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t body_bytes_ = 0;
};

Result<RemoteArchive> RemoteArchive::fetch_end(const Context& ctx, std::string_view url, RemoteReading reading) {
    RemoteArchive archive(ctx, std::string(url), reading);
    RangeSink sink(archive, nullptr);
    const net::ByteRange range{0, zip::Archive::end_records_window, true};
    if (auto fetched = net::fetch_range(url, range, sink, ctx.fetch); !fetched) return fetched.error();
    if (auto finished = sink.finish(); !finished) return finished.error();
    return archive;
}

std::span<const std::byte> RemoteArchive::bytes() const {
    if (whole_ != nullptr) return whole_bytes_;
    return sparse_.bytes();
}

bool RemoteArchive::held(const ByteSpan& span) const {
    return std::any_of(loaded_.begin(), loaded_.end(),
                       [&](const ByteSpan& piece) { return piece.first <= span.first && span.end <= piece.end; });
}

Result<void> RemoteArchive::load(const std::vector<ByteSpan>& spans, bool report) {
    if (whole()) return {};
    const std::uint64_t size = sparse_.bytes().size();
    // Clipped to the archive: the directory says where records are, and the reader refuses
    // what lies outside; asking past the end could only earn a 416.
    std::vector<ByteSpan> wanted;
    for (ByteSpan span : spans) {
        span.end = std::min(span.end, size);
        if (span.first < span.end && !held(span)) wanted.push_back(span);
    }
    std::sort(wanted.begin(), wanted.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
    std::vector<ByteSpan> requests;
    for (const ByteSpan& span : wanted) {
        if (!requests.empty() && span.first <= requests.back().end + merge_gap_bytes) {
            requests.back().end = std::max(requests.back().end, span.end);
        } else {
            requests.push_back(span);
        }
    }
    std::uint64_t total = 0;
    for (const ByteSpan& request : requests) total += request.end - request.first;
    std::uint64_t done = 0;
    for (const ByteSpan& request : requests) {
        RangeSink sink(*this, &request);
        if (report) sink.report_to(&done, total);
        const net::ByteRange range{request.first, request.end - 1, false};
        if (auto fetched = net::fetch_range(url_, range, sink, ctx_->fetch, validator_); !fetched) {
            return fetched.error();
        }
        if (auto finished = sink.finish(); !finished) return finished.error();
    }
    return {};
}

}  // namespace velmora::commands
