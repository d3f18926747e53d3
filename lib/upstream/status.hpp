#pragma once

#include <cstdint>
#include <string>

namespace trevalo::upstream {

// The code, a blank and its reason phrase ("401 Unauthorized"), or "<unknown status code>" in
// place of the phrase ("599 <unknown status code>").
std::string status_text(std::uint16_t status);

}  // namespace trevalo::upstream
