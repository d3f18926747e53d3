#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/search.hpp"

namespace trevalo::text {
namespace {

constexpr auto npos = std::string_view::npos;

TEST(FindLineBreak, FindsTheFirstOfEitherByte) {
    struct Case {
        std::string_view text;
        std::size_t from;
        std::size_t expected;
    };
    const Case cases[] = {
        {"", 0, npos},
        {"data: x", 0, npos},
        {"a\nb\rc", 0, 1},
        {"a\rb\nc", 0, 1},
        {"ab\r\n", 0, 2},
        {"a\nb\rc", 2, 3},  // from past the first break
        {"a\nb", 3, npos},  // from the end
        {"a\nb", 9, npos},  // from beyond it
        {std::string_view("a\0\n", 3), 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_line_break(c.text, c.from), c.expected) << c.text << " from " << c.from;
    }
}

TEST(Contains, MatchesWholeNeedlesOnly) {
    EXPECT_TRUE(contains(R"({"id":"x","error":null})", "\"error\""));
    EXPECT_FALSE(contains(R"({"id":"x","errors":1})", "\"error\""));
    EXPECT_FALSE(contains("\"erro", "\"error\""));
    EXPECT_TRUE(contains("anything", ""));
    EXPECT_FALSE(contains("", "x"));
    // Every place of the needle and every length of text around the 16-byte steps, the needle
    // also cut short at the end, as the standard search finds it.
    for (const std::string_view needle :
         {std::string_view("\"error\""), std::string_view("e"), std::string_view("ab")}) {
        for (std::size_t size = 0; size <= 40; ++size) {
            for (std::size_t place = 0; place <= size; ++place) {
                std::string text(size, '"');
                const std::size_t fits = std::min(needle.size(), size - place);
                text.replace(place, fits, needle.substr(0, fits));
                EXPECT_EQ(contains(text, needle), text.find(needle) != std::string::npos)
                    << needle << " in " << text;
            }
        }
    }
}

TEST(FindFirstIn, FindsTheFirstByteOfTheSet) {
    constexpr ByteSet kEnds("/?#");
    constexpr ByteSet kHigh("\x80\xff");
    EXPECT_EQ(find_first_in("api.example.com/v1?a#b", kEnds), 15U);
    EXPECT_EQ(find_first_in("host?x/y", kEnds), 4U);
    EXPECT_EQ(find_first_in("#", kEnds), 0U);
    EXPECT_EQ(find_first_in("plain-host", kEnds), std::string_view::npos);
    EXPECT_EQ(find_first_in("", kEnds), std::string_view::npos);
    // Bytes from 0x80 up are members like any other, not signed values.
    EXPECT_EQ(find_first_in("ab\xff", kHigh), 2U);
    EXPECT_EQ(find_first_in("ab\x7f", kHigh), std::string_view::npos);
}

// The scan passes over whole blocks and copies the last few bytes into one of their own: every
// byte value at every offset of texts of every length up to a few blocks, among high bytes and
// plain ones, must stop it exactly where a byte-wise scan stops, for each kind of class.
template <ByteClass Class, class ByteTest>
void expect_stops_where_a_byte_wise_scan_stops(ByteTest stops, std::string_view label) {
    const std::string plain =
        "ab\xc3\xa9"
        "cdefgh\xff"
        "ijklmnopqrstuvwxyz0123456789ABCDEF";
    auto byte_wise = [&](char byte) {
        return Class.contains(static_cast<unsigned char>(byte)) && stops(byte);
    };
    for (std::size_t length = 0; length <= plain.size(); ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::string text = plain.substr(0, length);
                text[at] = static_cast<char>(value);
                const char* const begin = text.data();
                const char* const end = begin + text.size();
                ASSERT_EQ(find_first<Class>(begin, end, stops) - begin,
                          std::find_if(begin, end, byte_wise) - begin)
                    << label << ": byte " << value << " at " << at << " of " << length;
            }
        }
    }
}

TEST(FindFirst, StopsWhereAByteWiseScanStops) {
    auto every = [](char) { return true; };
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{
        .below = 0x20, .high = true, .named = {'"', '\\'}, .named_count = 2}>(every,
                                                                              "controls, high");
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{
        .below = 0x20, .named = {'"', '\\', 0x7F}, .named_count = 3}>(every, "controls, DEL");
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{.high = true}>(every, "high only");
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{.below = 0x80, .high = true}>(every, "all");
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{
        .below = 1, .named = {'\r', '\n'}, .named_count = 2}>(every, "line breaks, NUL");
    // A test that takes only some of the class: the others met are passed over.
    expect_stops_where_a_byte_wise_scan_stops<ByteClass{.below = 0x20}>(
        [](char c) { return c == '\n' || c == '\t'; }, "some controls");
}

TEST(WordTests, FlagHighBytes) {
    EXPECT_EQ(word::has_high_byte(word::load("abcdefgh")), 0U);
    EXPECT_NE(word::has_high_byte(word::load("abcdefg\x80")), 0U);
    EXPECT_NE(word::has_high_byte(word::load("\xff"
                                             "bcdefgh")),
              0U);
}

}  // namespace
}  // namespace trevalo::text
