#pragma once

#include <string>
#include <string_view>

namespace trevalo::upstream {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// "substitution of maximal subparts" practice, which the common lossy decoders follow).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace trevalo::upstream
