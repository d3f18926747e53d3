#include "middleware/mask.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

TEST(MaskKey, ShowsTheEndsOnlyOfKeysLongEnoughToHideHalf) {
    const struct {
        std::string_view key;
        std::string_view shown;
    } cases[] = {
        {"", ""},
        {"abc", "***"},
        {"12345678", "********"},
        {"\xc3\xa9\xc3\xa9", "****"},  // two 2-byte characters: one star per byte
        {"123456789012", "************"},
        {"123456789012345678901", "*********************"},  // 21 bytes: the ends would be 11
        {"1234567890123456789012", "1234567...9012"},
        {"sk-0123456789abcdef0123456789abcdef", "sk-0123...cdef"},
        // Characters away from the cuts, or ending right at them, are shown or hidden whole.
        {"12345\xc3\xa9xxxxxxxxxxxx\xc3\xa9yyyy", "12345\xc3\xa9...yyyy"},
        {"1234567xxxxxxxxxxxxxxxx\xe2\x82\xac", "1234567...x\xe2\x82\xac"},
        // A cut inside a character hides the whole key.
        {"123456\xc3\xa9xxxxxxxxxxxxxxxx", "************************"},
        {"1234567xxxxxxxxxxxxxx\xe2\x82\xacxx", "**************************"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace trevalo::middleware
