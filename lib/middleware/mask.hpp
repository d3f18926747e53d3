#pragma once

#include <string>
#include <string_view>

namespace trevalo::middleware {

// The display form of a secret key, measured in bytes: the empty text stays empty; up to 11
// bytes, one "*" per byte (a key that short would be shown whole by the long form); longer, the
// first 7 bytes, "..." and the last 4 bytes. A cut that would fall inside a UTF-8 character
// moves outward into the hidden part, so no character is split and more is hidden, not less.
std::string mask_key(std::string_view key);

}  // namespace trevalo::middleware
