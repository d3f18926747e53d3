/*
 * Builds the error for an undecodable body by prefixing the detail with fixed text.
 */
#include "upstream/http_error.hpp"

namespace trevalo::upstream {

HttpError HttpError::decode(std::string_view detail) {
    std::string message = "error decoding response body: ";
    message += detail;
    return {HttpErrorKind::Decode, std::move(message)};
}

}  // namespace trevalo::upstream
