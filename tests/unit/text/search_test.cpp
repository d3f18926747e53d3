#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace trevalo::text
