/*
 * Turns a limiter into a layer that either hands the request to the next handler or answers it on
 * the spot.
 */
#include "api/rate_limit.hpp"

#include <string>
#include <utility>

namespace trevalo::api {

http::Layer rate_limit(middleware::RateLimiter limiter) {
    return
        [limiter = std::move(limiter)](http::Request& request, const http::Handler& next) mutable {
            if (limiter.admit(request.headers.get("x-forwarded-for"),
                              request.headers.get("x-real-ip"))) {
                return next(request);
            }
            // `next` is not called here, so nothing further in sees the request.
            return http::ready(
                http::Response::json(429, std::string(middleware::kRateLimitExceededBody)));
        };
}

}  // namespace trevalo::api
