#pragma once

// The two routers over the shared state they hand to every request. Both wrap every route, and
// the answer for a path without one, in the same stack, outermost first: request context, the
// router's own rate limit, CORS, request tracing; route-level guards sit inside it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "api/state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "middleware/admin_auth.hpp"

namespace trevalo::api {

// The admin router over `state`: POST /rpc behind the admin credential check, then /health,
// /openrpc.json and the discovery document, open to any local client.
http::Router create_rpc_router(const AppState& state,
                               std::shared_ptr<const middleware::AdminAuth> admin_auth);

// A REST endpoint under /v1/: the state and the request. The state outlives the call: the
// router holds it.
using Endpoint =
    std::function<boost::asio::awaitable<http::Response>(const AppState&, http::Request&)>;

struct RestEndpoints {
    Endpoint chat_completions;
    Endpoint list_models;
    Endpoint create_speech;
    Endpoint create_transcription;
    Endpoint create_embeddings;
};

// The endpoints of handlers.hpp.
RestEndpoints rest_endpoints();

// The REST router over `state`: the five /v1/ routes behind the client key check, then /metrics,
// /health and the discovery document, with a rate limiter and CORS layer of its own.
http::Router create_rest_router(const AppState& state);
http::Router create_rest_router(const AppState& state, RestEndpoints endpoints);

}  // namespace trevalo::api
