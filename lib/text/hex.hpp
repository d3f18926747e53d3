#pragma once

// Hexadecimal digits as protocol text writes them: escapes, percent-encoding, IPv6 groups and
// random tokens.

#include <span>
#include <string>
#include <string_view>

namespace trevalo::text {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hex digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends each byte as two lower-case hex digits.
inline void append_hex(std::string& out, std::span<const unsigned char> bytes) {
    for (const unsigned char byte : bytes) {
        out.push_back(kLowerHexDigits[byte >> 4]);
        out.push_back(kLowerHexDigits[byte & 0x0F]);
    }
}

}  // namespace trevalo::text
