/*
 * Assembles the admin and REST routers from route tables, per-route guards and a common layer
 * stack. Endpoints that need the state are first bound to a copy of it, guarded ones are then
 * wrapped in their credential check, and add_layers finishes both routers. The health, discovery
 * and OpenRPC handlers take no state and are registered directly.
 */
#include "api/routers.hpp"

#include <chrono>
#include <tuple>
#include <utility>

#include "api/admin/endpoint.hpp"
#include "api/base_path.hpp"
#include "api/documents.hpp"
#include "api/key_check.hpp"
#include "api/rate_limit.hpp"
#include "http/cors.hpp"
#include "http/trace.hpp"
#include "middleware/ratelimit.hpp"

namespace trevalo::api {

namespace {

// The layer stack around every route of a router, from the settings read once at start-up.
void add_layers(http::Router& router, const Shared<config::Config>& config) {
    // One read takes all three values under a single shared lock, so they belong to the same
    // config. They come back by value, and nothing refers to the config once the lock is released.
    const auto [rps, burst, origins] = config->read([](const config::Config& c) {
        return std::tuple(c.rate_limit_rps, c.rate_limit_burst,
                          http::AllowedOrigins::from_list(c.cors_origins));
    });
    // The last layer added is the outermost.
    router.layer(http::trace_layer());
    router.layer(http::cors_layer(origins));
    router.layer(rate_limit(middleware::RateLimiter(rps, burst)));
    router.layer(base_path_middleware);
}

// The handler keeps its own copy of the state, whose shared handles thus live as long as the
// route. The endpoint gets a reference to that copy, valid across its awaits only while the
// handler exists.
http::Handler bind_state(const AppState& state, Endpoint endpoint) {
    return [state, endpoint = std::move(endpoint)](http::Request& request) {
        return endpoint(state, request);
    };
}

}  // namespace

http::Router create_rpc_router(const AppState& state,
                               std::shared_ptr<const middleware::AdminAuth> admin_auth) {
    http::Router router;
    // The check wraps the whole route, so another method than POST is answered 405 only after it.
    http::Route rpc = http::post(bind_state(state, admin::rpc_endpoint));
    rpc.layer(admin::admin_auth(std::move(admin_auth)));
    router.route("/rpc", std::move(rpc));
    router.route("/health", http::get(health_handler));
    router.route("/openrpc.json", http::get(openrpc_document_handler));
    router.route("/.well-known/nimbraservice.json", http::get(rpc_discovery_handler));
    add_layers(router, state.config);
    return router;
}

http::Router create_rest_router(const AppState& state, RestEndpoints endpoints) {
    http::Router router;
    // The key check wraps the finished route, method check included, as on /rpc. Routes registered
    // without this helper, such as /metrics and /health, ask for no key.
    const auto guarded = [&](Endpoint endpoint, bool post) {
        http::Handler handler = bind_state(state, std::move(endpoint));
        http::Route route = post ? http::post(std::move(handler)) : http::get(std::move(handler));
        route.layer(api_key_auth(state.api_key_manager));
        return route;
    };
    // `endpoints` is this function's own copy, so each member can be moved out once.
    router.route("/v1/chat/completions", guarded(std::move(endpoints.chat_completions), true));
    router.route("/v1/models", guarded(std::move(endpoints.list_models), false));
    router.route("/v1/audio/speech", guarded(std::move(endpoints.create_speech), true));
    router.route("/v1/audio/transcriptions",
                 guarded(std::move(endpoints.create_transcription), true));
    router.route("/v1/embeddings", guarded(std::move(endpoints.create_embeddings), true));
    router.route("/metrics", http::get(bind_state(state, metrics_handler)));
    router.route("/health", http::get(health_handler));
    router.route("/.well-known/nimbraservice.json", http::get(rest_discovery_handler));
    add_layers(router, state.config);
    return router;
}

}  // namespace trevalo::api
