// The download path of install_game without the network: how many progress events per
// second it can hand to a queueing event sink, and how fast the archive buffer takes
// pieces compared with a growing std::vector.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "commands/install_download.hpp"
#include "platform/archive_buffer.hpp"

namespace {

constexpr std::size_t piece_bytes = 16 * 1024;  // what libcurl hands over per callback
constexpr std::size_t body_bytes = std::size_t{256} << 20;

// Queues events under a lock the way a GUI shell hands them to its main loop.
class QueueingSink final : public velmora::EventSink {
public:
    velmora::Result<void> emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::string(name), std::move(payload_json));
        if (queue_.size() >= 4096) queue_.clear();  // the main loop draining a frame's worth
        return {};
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> queue_;
};

void BM_ProgressEvents(benchmark::State& state) {
    const std::vector<std::byte> piece(piece_bytes, std::byte{0x5a});
    std::size_t events = 0;
    for (auto _ : state) {
        QueueingSink sink;
        velmora::commands::ArchiveDownload download(sink);
        velmora::net::ResponseHead head;
        head.content_length = body_bytes;
        if (!download.on_head(head)) state.SkipWithError("head refused");
        for (std::size_t sent = 0; sent < body_bytes; sent += piece_bytes) {
            if (!download.on_body(piece)) state.SkipWithError("piece refused");
            ++events;
        }
        benchmark::DoNotOptimize(download.buffer().bytes().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
    state.SetLabel("items/s = progress events per second");
}
BENCHMARK(BM_ProgressEvents)->Unit(benchmark::kMillisecond);

void BM_ArchiveBufferAppend(benchmark::State& state) {
    const std::vector<std::byte> piece(piece_bytes, std::byte{0x5a});
    for (auto _ : state) {
        velmora::platform::ArchiveBuffer buffer;
        for (std::size_t sent = 0; sent < body_bytes; sent += piece_bytes) {
            if (!buffer.append(piece)) state.SkipWithError("append refused");
        }
        benchmark::DoNotOptimize(buffer.bytes().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
}
BENCHMARK(BM_ArchiveBufferAppend)->Unit(benchmark::kMillisecond);

void BM_VectorAppend(benchmark::State& state) {
    const std::vector<std::byte> piece(piece_bytes, std::byte{0x5a});
    for (auto _ : state) {
        std::vector<std::byte> buffer;
        for (std::size_t sent = 0; sent < body_bytes; sent += piece_bytes) {
            buffer.insert(buffer.end(), piece.begin(), piece.end());
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond);

}  // namespace
