#pragma once

// The per-client rate limit, second on both routers: before CORS and tracing, so a refusal
// carries no CORS header and leaves no trace.

#include "http/router.hpp"
#include "middleware/ratelimit.hpp"

namespace trevalo::api {

// Admits a request through `limiter` (the client address named by `x-forwarded-for` or
// `x-real-ip`; none, not limited), or answers 429 with the rate-limit error body and no
// `retry-after`, without reading the body. Copies of the layer share the limiter's budgets.
http::Layer rate_limit(middleware::RateLimiter limiter);

}  // namespace trevalo::api
