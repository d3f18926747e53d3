#include "middleware/mask.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trevalo::middleware {
namespace {

TEST(MaskKey, ShowsOnlyTheEndsOfLongKeysAndNothingOfShortOnes) {
    const struct {
        std::string_view key;
        std::string_view shown;
    } cases[] = {
        {"", ""},
        {"abc", "***"},
        {"12345678", "********"},
        {"\xc3\xa9\xc3\xa9", "****"},  // two 2-byte characters: one star per byte
        {"123456789", "*********"},    // 9-11 bytes would show every byte in the long form
        {"12345678901", "***********"},
        {"123456789012", "1234567...9012"},  // the eighth byte is hidden
        {"sk-0123456789abcdef0123456789abcdef", "sk-0123...cdef"},
        // Cuts inside a character move into the hidden part.
        {"123456\xc3\xa9xxxxxxxx", "123456...xxxx"},
        {"1234567xxxxx\xe2\x82\xacxx", "1234567...xx"},
        {"1234567xxxxxx\xe2\x82\xac", "1234567...x\xe2\x82\xac"},  // no cut inside
    };
    for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.shown) << c.key;
}

}  // namespace
}  // namespace trevalo::middleware
