#pragma once

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace trevalo::config {

using text::is_valid_utf8;
using text::to_utf8_lossy;

// Removes leading and trailing characters with the Unicode White_Space property. Bytes that are
// not valid UTF-8 are never white space, so any byte string can be trimmed.
std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace trevalo::config
