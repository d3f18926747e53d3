#pragma once

// The JSON error replies of the REST endpoints: {"error":{"message":...,"type":...}}.

#include <string>
#include <string_view>

#include "http/response.hpp"

namespace trevalo::api {

// 500 with the type "server_error".
http::Response server_error(std::string_view message);
// The JSON text of that reply's body, also the last event of a stream that failed.
std::string server_error_body(std::string_view message);
// 400 with the type "invalid_request_error".
http::Response invalid_request(std::string_view message);

}  // namespace trevalo::api
