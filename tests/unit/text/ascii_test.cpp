#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace trevalo::text {
namespace {

// Only A to Z fold: bytes of other scripts, and the bytes next to the letters in ASCII, compare
// as they are.
TEST(Ascii, LetterCaseFoldsForAToZOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"Content-Length", "content-length", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä in UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(ascii_lowercase("AutoBest-\xC3\x84"), "autobest-\xC3\x84");
}

TEST(Ascii, TrimTakesOnlyTheSetFromBothEnds) {
    EXPECT_EQ(trim(" \tvalue \t"), "value");
    EXPECT_EQ(trim("  a b  "), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\r\nvalue\r\n"), "\r\nvalue\r\n");
    EXPECT_EQ(trim("\r\n value\r\n", " \t\r\n"), "value");
}

}  // namespace
}  // namespace trevalo::text
