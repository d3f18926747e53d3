/*
 * Formats a status code for messages; a code without a known phrase still keeps its number.
 */
#include "upstream/status.hpp"

#include <fmt/format.h>

#include "text/http_status.hpp"

namespace trevalo::upstream {

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status,
                       text::http_reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace trevalo::upstream
