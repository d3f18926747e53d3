/*
 * Pins the base64 encoders and decoders with two tables, one of byte strings that must convert
 * both ways and one of texts that must be refused. Expected values are literals, and the decoders
 * read those rather than encoder output, so a mistake shared by an encoder and its decoder cannot
 * cancel out. Rows share no state and can be added in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/base64.hpp"

namespace trevalo::text {
namespace {

// Lengths 0 to 6 cover each remainder modulo 3, which decides the padding: one byte left over
// gives two symbols and "==", two give three symbols and "=". The bytes FB FF BF split into 62,
// 63, 62, 63, hence "+/+/" and "-_-_".
TEST(Base64, Rfc4648VectorsRoundTripInBothAlphabets) {
    const struct {
        std::string bytes;
        std::string standard;
        std::string url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // The two symbols where the alphabets differ, and every bit of a byte.
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
        {std::string("\0\xFF", 2), "AP8=", "AP8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(encode_base64(c.bytes), c.standard);
        EXPECT_EQ(encode_base64url_unpadded(c.bytes), c.url);
        EXPECT_EQ(decode_base64(c.standard), c.bytes);
        EXPECT_EQ(decode_base64url_unpadded(c.url), c.bytes);
    }
}

// Messages give the offending byte in decimal and its offset from zero, so a newline after "Zm9v"
// is symbol 10 at offset 4. A last symbol is refused when its unused low bits are set: "Zg==" is
// "f", while "h" (33, binary 100001) leaves a stray 1.
TEST(Base64, StrictDecodersRefuseEveryOtherSpelling) {
    enum Decoder { Standard, Url };
    const struct {
        Decoder decoder;
        std::string text;
        std::string message;
    } cases[] = {
        {Standard, "Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {Standard, " Zm9v", "Invalid symbol 32, offset 0."},
        {Standard, "Zm9-", "Invalid symbol 45, offset 3."},
        {Standard, "Zg=a", "Invalid symbol 61, offset 2."},
        {Standard, "Zg==Zm8=", "Invalid symbol 61, offset 2."},
        {Standard, "Zg", "Invalid input length"},
        {Standard, "Zm9vY", "Invalid input length"},
        {Standard, "Zg=", "Invalid padding"},
        {Standard, "Z===", "Invalid padding"},
        {Standard, "====", "Invalid padding"},
        {Standard, "Zm9v====", "Invalid padding"},
        {Standard, "Zh==", "Invalid last symbol 104, offset 1."},
        {Standard, "Zm9=", "Invalid last symbol 57, offset 2."},
        {Url, "Zg==", "Invalid padding"},
        {Url, "Zm8=", "Invalid padding"},
        {Url, "Zg=A", "Invalid symbol 61, offset 2."},
        {Url, "Zm9v+", "Invalid symbol 43, offset 4."},
        {Url, "Zm9v/A", "Invalid symbol 47, offset 4."},
        {Url, "Zm9v\x80", "Invalid symbol 128, offset 4."},
        {Url, "Zm9vY", "Invalid input length"},
        {Url, "Z", "Invalid input length"},
        {Url, "Zh", "Invalid last symbol 104, offset 1."},
        {Url, "Zm9", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded =
            c.decoder == Standard ? decode_base64(c.text) : decode_base64url_unpadded(c.text);
        // Must be an ASSERT: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.message);
    }
}

}  // namespace
}  // namespace trevalo::text
