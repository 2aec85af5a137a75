#include "platform/archive_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora::platform::ArchiveBuffer;

std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

std::string as_text(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Pieces of awkward sizes across several growth steps keep their order and content, and
// the address space held stays within one growth step of what was written.
TEST(ArchiveBuffer, KeepsEveryPieceInOrderAcrossGrowth) {
    ArchiveBuffer buffer;
    EXPECT_TRUE(buffer.bytes().empty());

    std::string expected;
    const std::vector<std::size_t> sizes = {1, 4095, 4097, (1u << 20) + 1, 3u << 20, 16384, 7};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string piece(sizes[i], '\0');
        for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
        ASSERT_TRUE(buffer.append(as_bytes(piece))) << "piece " << i;
        expected += piece;
        EXPECT_EQ(buffer.size(), expected.size());
        EXPECT_GE(buffer.capacity(), buffer.size());
        EXPECT_LE(buffer.capacity(), std::max<std::size_t>(2 * buffer.size(), 1u << 20) + 4096);
    }
    EXPECT_TRUE(as_text(buffer.bytes()) == expected);
}

TEST(ArchiveBuffer, RefusesToGrowPastItsBoundAndKeepsWhatItHas) {
    ArchiveBuffer buffer(10);
    ASSERT_TRUE(buffer.append(as_bytes("abcdef")));

    const auto refused = buffer.append(as_bytes("ghijk"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "archive too large: it exceeds the limit of 10 bytes");
    EXPECT_EQ(as_text(buffer.bytes()), "abcdef");

    ASSERT_TRUE(buffer.append(as_bytes("ghij")));
    EXPECT_EQ(as_text(buffer.bytes()), "abcdefghij");
    EXPECT_FALSE(buffer.append(as_bytes("k")));
    EXPECT_TRUE(buffer.append({}));
}

TEST(ArchiveBuffer, MovesOwnership) {
    ArchiveBuffer first;
    ASSERT_TRUE(first.append(as_bytes("archive")));
    ArchiveBuffer second(std::move(first));
    EXPECT_EQ(as_text(second.bytes()), "archive");
    EXPECT_TRUE(first.bytes().empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    ArchiveBuffer third;
    ASSERT_TRUE(third.append(as_bytes("old")));
    third = std::move(second);
    EXPECT_EQ(as_text(third.bytes()), "archive");
    ASSERT_TRUE(third.append(as_bytes("!")));
    EXPECT_EQ(as_text(third.bytes()), "archive!");
}

}  // namespace
