#pragma once

// Strict Base64 (RFC 4648): every text has exactly one encoding, so a decoder accepts only the
// text its encoder would write. No white space, no line breaks, no other alphabet's symbols.

#include <expected>
#include <string>
#include <string_view>

namespace trevalo::text {

struct Base64Error {
    // "Invalid symbol 61, offset 4.": the byte value and its 0-based offset. Never holds any
    // part of the input beyond that byte.
    std::string message;
};

// Standard alphabet ("+", "/") with "=" padding to a multiple of four.
std::string encode_base64(std::string_view bytes);

// URL-safe alphabet ("-", "_") without padding.
std::string encode_base64url_unpadded(std::string_view bytes);

// The standard alphabet with canonical padding: the length is a multiple of four, "=" only as
// the last one or two symbols, and the bits the last symbol leaves unused are zero.
std::expected<std::string, Base64Error> decode_base64(std::string_view text);

// The URL-safe alphabet without padding: "=" is refused, a length of 1 modulo 4 is refused, and
// the bits the last symbol leaves unused are zero.
std::expected<std::string, Base64Error> decode_base64url_unpadded(std::string_view text);

}  // namespace trevalo::text
