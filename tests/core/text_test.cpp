#include <gtest/gtest.h>

#include "core/text.hpp"

namespace velmora {
namespace {

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"1.2.0", "1.2.0"},
        {" \t\n\v\f\r1.2.0\r\n", "1.2.0"},
        {"\xC2\x85\xC2\xA0"
         "1.2"
         "\xE1\x9A\x80",
         "1.2"},  // U+0085 U+00A0 .. U+1680
        {"\xE2\x80\x80\xE2\x80\x8A"
         "v"
         "\xE2\x80\xA8\xE2\x80\xA9",
         "v"},  // U+2000 U+200A .. U+2028 U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F"
         "v"
         "\xE3\x80\x80",
         "v"},  // U+202F U+205F .. U+3000
        {"a b\xC2\xA0"
         "c",
         "a b\xC2\xA0"
         "c"},  // inner space untouched
        {"\xE2\x80\x8B"
         "v",
         "\xE2\x80\x8B"
         "v"},  // U+200B is not White_Space
        {"   ", ""},
        {"", ""},
        {"\xFF v \xFF", "\xFF v \xFF"},  // invalid bytes stop trimming
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << c.input;
    }
}

TEST(TrimHttpWhitespace, RemovesSpaceTabCarriageReturnAndLineFeedOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {" \t\r\ntext/html; charset=utf-8\r\n", "text/html; charset=utf-8"},
        {"a \t b", "a \t b"},
        {"\v\fx\v", "\v\fx\v"},  // not HTTP whitespace
        {"\xC2\xA0x", "\xC2\xA0x"},
        {" \r\n\t", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_http_whitespace(c.input), c.expected) << c.input;
}

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesMalformed) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x9A\x80"));
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));           // Latin-1 byte
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
}

}  // namespace
}  // namespace velmora
