#include "text/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace trevalo::text {
namespace {

// The bytes next to the digit ranges in ASCII ("/", ":", "@", "G", "`", "g") are no digits.
TEST(Hex, DigitValuesInEitherCase) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1}, {':', -1},
        {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'x', -1}, {'\xB0', -1},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(Hex, BytesAreAppendedAsTwoLowerCaseDigits) {
    std::string out = "k-";
    append_hex(out, std::array<unsigned char, 4>{0x00, 0x0F, 0xA0, 0xFF});
    EXPECT_EQ(out, "k-000fa0ff");
}

}  // namespace
}  // namespace trevalo::text
