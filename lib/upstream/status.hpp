#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevalo::upstream {

// The standard reason phrase of an HTTP status code, if the code has one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code, a blank and its reason phrase ("401 Unauthorized"), or "<unknown status code>" in
// place of the phrase ("599 <unknown status code>").
std::string status_text(std::uint16_t status);

}  // namespace trevalo::upstream
