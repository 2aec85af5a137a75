#include "platform/archive_buffer.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/small_tmpfs.hpp"
#endif
#include "support/temp_dir.hpp"
#ifdef _WIN32
#include <windows.h>

#include "platform/os_error.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using velmora::platform::ArchiveBuffer;
using velmora::platform::ArchiveBufferLimits;

std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

std::string as_text(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ArchiveBufferLimits bounded_at(std::uint64_t max_bytes) {
    ArchiveBufferLimits limits;
    limits.max_bytes = max_bytes;
    return limits;
}

ArchiveBufferLimits spilling(std::uint64_t memory_bytes, std::string folder) {
    ArchiveBufferLimits limits;
    limits.memory_bytes = memory_bytes;
    limits.spill_folder = std::move(folder);
    return limits;
}

// The text of a finished buffer.
std::string finished_text(ArchiveBuffer& buffer) {
    if (auto finished = buffer.finish(); !finished) return "finish failed: " + finished.error().text;
    return as_text(buffer.bytes());
}

// Pieces of awkward sizes, smaller and larger than the staging area and straddling it, keep
// their order and content; the only anonymous memory held is the staging area, and none
// once the body is finished.
TEST(ArchiveBuffer, KeepsEveryPieceInOrder) {
    ArchiveBuffer buffer;
    EXPECT_TRUE(buffer.bytes().empty());

    std::string expected;
    const std::vector<std::size_t> sizes = {1, 4095, 4097, (1u << 20) + 1, 3u << 20, 16384, 7, (1u << 20) - 3, 9};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string piece(sizes[i], '\0');
        for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
        ASSERT_TRUE(buffer.append(as_bytes(piece))) << "piece " << i;
        expected += piece;
        EXPECT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(buffer.capacity(), ArchiveBuffer::staging_bytes);
    }
    EXPECT_TRUE(buffer.bytes().empty());  // nothing to read before the end
    EXPECT_TRUE(finished_text(buffer) == expected);
    EXPECT_EQ(buffer.capacity(), 0u);

    ArchiveBuffer empty;
    EXPECT_EQ(finished_text(empty), "");
}

TEST(ArchiveBuffer, RefusesToGrowPastItsBoundAndKeepsWhatItHas) {
    ArchiveBuffer buffer(bounded_at(10));
    ASSERT_TRUE(buffer.append(as_bytes("abcdef")));

    const auto refused = buffer.append(as_bytes("ghijk"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "archive too large: it exceeds the limit of 10 bytes");
    EXPECT_EQ(buffer.size(), 6u);

    ASSERT_TRUE(buffer.append(as_bytes("ghij")));
    EXPECT_FALSE(buffer.append(as_bytes("k")));
    EXPECT_TRUE(buffer.append({}));
    EXPECT_EQ(finished_text(buffer), "abcdefghij");
}

TEST(ArchiveBuffer, MovesOwnership) {
    ArchiveBuffer first;
    ASSERT_TRUE(first.append(as_bytes("archive")));
    ArchiveBuffer second(std::move(first));
    EXPECT_EQ(first.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty

    ArchiveBuffer third;
    ASSERT_TRUE(third.append(as_bytes("old")));
    third = std::move(second);
    ASSERT_TRUE(third.append(as_bytes("!")));
    EXPECT_EQ(finished_text(third), "archive!");
    ArchiveBuffer fourth(std::move(third));
    EXPECT_EQ(as_text(fourth.bytes()), "archive!");
    EXPECT_TRUE(third.bytes().empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

// ---- past the memory budget ------------------------------------------------------------

std::string pattern(std::size_t size, std::size_t seed) {
    std::string text(size, '\0');
    for (std::size_t j = 0; j < size; ++j) text[j] = static_cast<char>(((seed + 1) * 2654435761u + j * 40503u) >> 7);
    return text;
}

#ifndef _WIN32
// Files of this process that live in `folder`, by the targets of its descriptors: an
// unnamed file shows there as "<folder>/#<inode> (deleted)" or "<folder>/<name> (deleted)".
std::vector<std::string> spill_files_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(fd.path(), error);
        if (!error && target.string().rfind(folder.string() + "/", 0) == 0) found.push_back(target.string());
    }
    return found;
}

#else
// The files in `folder`: a spill file is listed there while the buffer holds it, and the
// system deletes it with the buffer's handle.
std::vector<std::string> spill_files_in(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path().string());
    return found;
}
#endif

// Whatever the budget, the body reads back the same once finished; past the budget it went
// to one file in the spill folder (made with its parents; unnamed on Linux, deleted with the
// last handle on Windows) and nothing of it stays.
TEST(ArchiveBuffer, PastTheBudgetTheBodyContinuesInAFileThatGoesWithTheBuffer) {
    velmora::test::TempDir temp;
    const fs::path folder = temp.path() / "cache" / "velmora-launcher";
    const std::vector<std::size_t> sizes = {1, 4095, 70000, (1u << 20) + 1, 3u << 20, 16384, 7, 2u << 20};
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) expected += pattern(sizes[i], i);

    const struct {
        std::uint64_t budget;
        bool spills;
    } cases[] = {{0, true}, {1, true}, {70000, true}, {expected.size() - 1, true}, {expected.size(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        fs::remove_all(temp.path() / "cache");
        {
            ArchiveBuffer buffer(spilling(c.budget, (folder / "").string()));
            std::size_t offset = 0;
            for (const std::size_t size : sizes) {
                ASSERT_TRUE(buffer.append(as_bytes(expected.substr(offset, size))));
                offset += size;
            }
            EXPECT_EQ(buffer.size(), expected.size());
            EXPECT_EQ(buffer.spilled(), c.spills);
            EXPECT_EQ(spill_files_in(folder).size(), c.spills ? 1u : 0u);
            ASSERT_TRUE(buffer.finish());
            EXPECT_TRUE(as_text(buffer.bytes()) == expected);
            if (c.spills) {
                EXPECT_EQ(buffer.capacity(), 0u);  // no memory held once mapped
            }
        }
        EXPECT_TRUE(spill_files_in(folder).empty());  // gone with the last handle, view gone first
        EXPECT_EQ(fs::exists(folder), c.spills);      // made only when first needed
        if (c.spills) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

// Linux only from here: the process's memory is read from /proc, and the failures come
// from rlimits and a small tmpfs. The Windows form of the failures follows the #else.
#ifndef _WIN32
// Memory the process holds that no file on disk backs: its anonymous resident memory
// (RssAnon), its mapped shared memory (RssShmem) and its open in-memory files, mapped or
// not (a body held in memory lives in one).
std::uint64_t held_memory_bytes() {
    std::uint64_t total = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
            total += std::stoull(line.substr(9)) * 1024;
        }
    }
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(fd.path(), error);
        if (error || target.string().rfind("/memfd:", 0) != 0) continue;
        struct stat info {};
        if (::stat(fd.path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

// Memory stays near the budget however large the body grows: what spilled is no longer
// held in memory, and reading the mapped file costs page cache, not memory of its own.
// Within the budget the body is held in memory, and counted as such.
TEST(ArchiveBuffer, MemoryStaysNearTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow of the mapped file is anonymous memory of its own";
#endif
    velmora::test::TempDir temp;
    constexpr std::uint64_t budget = std::uint64_t{4} << 20;
    constexpr std::size_t body = std::size_t{96} << 20;
    const std::string piece = pattern(16384, 3);
    const auto peak_growth = [&](std::uint64_t memory_bytes) {
        const std::uint64_t before = held_memory_bytes();
        std::uint64_t peak = before;
        ArchiveBuffer buffer(spilling(memory_bytes, temp.root()));
        for (std::size_t sent = 0; sent < body; sent += piece.size()) {
            EXPECT_TRUE(buffer.append(as_bytes(piece)));
            if (sent % (std::size_t{1} << 20) == 0) peak = std::max(peak, held_memory_bytes());
        }
        EXPECT_TRUE(buffer.finish());
        std::uint64_t sum = 0;
        for (const std::byte b : buffer.bytes()) sum += static_cast<unsigned char>(b);
        EXPECT_GT(sum, 0u);
        peak = std::max(peak, held_memory_bytes());
        return peak - before;
    };
    const std::uint64_t spilled = peak_growth(budget);
    EXPECT_LT(spilled, budget + (std::uint64_t{8} << 20)) << "held memory grew by " << spilled;
    const std::uint64_t held = peak_growth(std::numeric_limits<std::uint64_t>::max());
    EXPECT_GE(held, body) << "held memory grew by " << held;
}

// A spill folder that cannot be made fails with the system's text and keeps the body in
// memory as it was; a file too large for the system is a body too large; a file system
// that fills up fails with its own text.
TEST(ArchiveBuffer, SpillFailuresAreTheSystemsTexts) {
    velmora::test::TempDir temp;
    velmora::test::write_file(temp.path() / "taken", "a file where the folder should go");
    ArchiveBuffer blocked(spilling(4, (temp.path() / "taken" / "cache").string() + "/"));
    ASSERT_TRUE(blocked.append(as_bytes("abc")));
    const auto refused = blocked.append(as_bytes("defg"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Not a directory (os error 20)");
    EXPECT_FALSE(blocked.spilled());
    EXPECT_EQ(finished_text(blocked), "abc");

    // The largest file the system lets this process write bounds the body, with its own text.
    {
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small_limit = old_limit;
        small_limit.rlim_cur = 1 << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
        ArchiveBuffer huge(spilling(0, temp.root()));
        const std::string piece = pattern(300000, 2);
        velmora::Result<void> appended;
        for (int i = 0; i < 8 && appended; ++i) appended = huge.append(as_bytes(piece));
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().text, "archive too large: it exceeds the limit of 1048576 bytes");
    }

    velmora::test::SmallTmpfs small(std::uint64_t{1} << 20);
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    ArchiveBuffer full(spilling(1000, small.path().string() + "/cache/"));
    const std::string piece = pattern(65536, 9);
    velmora::Result<void> appended;
    for (int i = 0; i < 64 && appended; ++i) appended = full.append(as_bytes(piece));
    if (appended) appended = full.finish();
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().text, "No space left on device (os error 28)");
}

#else

// A spill folder that cannot be made fails with the system's text and keeps the body in
// memory as it was.
TEST(ArchiveBuffer, SpillFailuresAreTheSystemsTexts) {
    velmora::test::TempDir temp;
    velmora::test::write_file(temp.path() / "taken", "a file where the folder should go");
    ArchiveBuffer blocked(spilling(4, (temp.path() / "taken" / "cache").string() + "\\"));
    ASSERT_TRUE(blocked.append(as_bytes("abc")));
    const auto refused = blocked.append(as_bytes("defg"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, velmora::platform::os_error_text(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(blocked.spilled());
    EXPECT_EQ(finished_text(blocked), "abc");
}

#endif  // _WIN32

}  // namespace
