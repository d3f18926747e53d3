#pragma once

// UTF-8 decoding shared by every module that checks, repairs or builds text.

#include <cstddef>
#include <string>
#include <string_view>

namespace trevalo::text {

struct DecodedChar {
    char32_t code_point = 0;
    // Bytes taken: the whole sequence when valid, else its maximal subpart (at least 1), which a
    // lossy decoder replaces by one U+FFFD.
    std::size_t length = 0;
    bool valid = false;
};

// Decodes the sequence at the start of a non-empty `bytes`. The byte ranges are those of the
// Unicode standard's well-formed table, so overlong forms, surrogates and values above U+10FFFF
// are invalid.
DecodedChar decode_one(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD (the "substitution of
// maximal subparts" practice that common lossy decoders follow).
std::string to_utf8_lossy(std::string_view bytes);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16 surrogates, as "\uD83D\uDE00" escapes and UTF-16 text spell code points above U+FFFF.
constexpr bool is_leading_surrogate(char32_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_trailing_surrogate(char32_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
// The code point of a leading surrogate followed by a trailing one.
constexpr char32_t combine_surrogates(char32_t leading, char32_t trailing) noexcept {
    return 0x10000 + ((leading - 0xD800) << 10) + (trailing - 0xDC00);
}

}  // namespace trevalo::text
