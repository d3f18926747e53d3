#pragma once

#include <expected>

#include "upstream/detail/url.hpp"
#include "upstream/http_error.hpp"
#include "upstream/request.hpp"

namespace trevalo::upstream::detail {

// The checks of upstream::validate, with the parts of the URL they parsed, so that a transfer
// parses its URL once.
std::expected<SharedUrlParts, HttpError> validate_and_parse(const Request& request);

}  // namespace trevalo::upstream::detail
