#pragma once

// The JSON error replies of the REST endpoints: {"error":{"message":...,"type":...}}.

#include <string_view>

#include "http/response.hpp"

namespace trevalo::api {

// 500 with the type "server_error".
http::Response server_error(std::string_view message);
// 400 with the type "invalid_request_error".
http::Response invalid_request(std::string_view message);

}  // namespace trevalo::api
