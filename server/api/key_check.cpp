/*
 * Wraps the key check in a layer that either passes the request on or answers 401 itself, without
 * running the next handler.
 */
#include "api/key_check.hpp"

#include <utility>

namespace trevalo::api {

http::Layer api_key_auth(std::shared_ptr<const middleware::ApiKeyManager> store) {
    // The capture shares ownership, so the store lives as long as the layer.
    return [store = std::move(store)](http::Request& request, const http::Handler& next) {
        const auto checked =
            middleware::check_api_key(request.headers.get("authorization"), store.get());
        if (checked) return next(request);
        return http::ready(
            http::Response::json(401, middleware::unauthorized_body(checked.error())));
    };
}

}  // namespace trevalo::api
