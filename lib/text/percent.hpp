#pragma once

// Percent-decoding (RFC 3986 "%XX", either case of hex digit), in the two readings callers need.

#include <optional>
#include <string>
#include <string_view>

namespace trevalo::text {

// Every "%" must start "%XX"; none when one does not. "+" is an ordinary character.
std::optional<std::string> percent_decode(std::string_view text);

// A name or value of application/x-www-form-urlencoded text: "+" is a space, "%XX" the byte XX,
// and a "%" without two hex digits after it stays as it is.
std::string decode_form_component(std::string_view text);

}  // namespace trevalo::text
