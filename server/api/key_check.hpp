#pragma once

// The client key check of the REST router's /v1/ routes.

#include <memory>

#include "http/router.hpp"
#include "middleware/apikey.hpp"

namespace trevalo::api {

// Passes a request whose first `authorization` value is "Bearer " and a key that `store` holds as
// enabled; answers anything else 401 with a REST error body. Without a store (it failed to open)
// every request is refused. Runs as a route layer, so it answers before any 405.
http::Layer api_key_auth(std::shared_ptr<const middleware::ApiKeyManager> store);

}  // namespace trevalo::api
