#pragma once

#include <string>
#include <string_view>

namespace trevalo::config {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. Bytes that are
// not valid UTF-8 are never white space, so any byte string can be trimmed.
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace trevalo::config
