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
#include "mcp/manager.hpp"
#include "middleware/ratelimit.hpp"

namespace trevalo::api {

namespace {

template <class T>
Shared<T> share(T value) {
    return std::make_shared<Locked<T>>(std::move(value));
}

template <class T>
Swappable<T> share_swappable(T value) {
    return share<std::shared_ptr<const T>>(std::make_shared<const T>(std::move(value)));
}

// The layer stack around every route of a router, from the settings read once at start-up.
void add_layers(http::Router& router, const Shared<config::Config>& config) {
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

http::Handler bind_state(const AppState& state, Endpoint endpoint) {
    return [state, endpoint = std::move(endpoint)](http::Request& request) {
        return endpoint(state, request);
    };
}

}  // namespace

RpcRouter create_rpc_router(Shared<config::Config> config, service::ChatService chat,
                            service::TtsService tts, service::SttService stt,
                            service::EmbeddingService embedding, registry::RegistryHandle registry,
                            std::shared_ptr<logging::OperationLogger> operation_logger,
                            diag::ReloadHandle log_reload_handle, std::string log_level,
                            std::shared_ptr<middleware::ApiKeyManager> api_key_manager,
                            registry::ModelMap models_config, std::string models_config_path,
                            std::shared_ptr<const middleware::AdminAuth> admin_auth,
                            std::shared_ptr<mcp::McpManager> mcp_manager) {
    AppState state{
        .config = std::move(config),
        .key_change_mutex = std::make_shared<std::mutex>(),
        .chat_service = share_swappable(std::move(chat)),
        .tts_service = share_swappable(std::move(tts)),
        .stt_service = share_swappable(std::move(stt)),
        .embedding_service = share_swappable(std::move(embedding)),
        .registry = share(std::move(registry)),
        .metrics = std::make_shared<middleware::Metrics>(),
        .operation_logger = std::move(operation_logger),
        .log_reload_handle = std::make_shared<diag::ReloadHandle>(std::move(log_reload_handle)),
        .log_level = share(std::move(log_level)),
        .api_key_manager = std::move(api_key_manager),
        .mcp_manager = mcp_manager ? std::move(mcp_manager) : std::make_shared<mcp::McpManager>(),
        .start_time = std::chrono::steady_clock::now(),
        .models_config = share(std::move(models_config)),
        .models_config_path = std::move(models_config_path),
    };
    http::Router router;
    // The check wraps the whole route, so another method than POST is answered 405 only after it.
    http::Route rpc = http::post(bind_state(state, admin::rpc_endpoint));
    rpc.layer(admin::admin_auth(std::move(admin_auth)));
    router.route("/rpc", std::move(rpc));
    router.route("/health", http::get(health_handler));
    router.route("/openrpc.json", http::get(openrpc_document_handler));
    router.route("/.well-known/nimbraservice.json", http::get(rpc_discovery_handler));
    add_layers(router, state.config);
    return RpcRouter{std::move(router), std::move(state)};
}

http::Router create_rest_router(AppState state, RestEndpoints endpoints) {
    http::Router router;
    const auto guarded = [&](Endpoint endpoint, bool post) {
        http::Handler handler = bind_state(state, std::move(endpoint));
        http::Route route = post ? http::post(std::move(handler)) : http::get(std::move(handler));
        route.layer(api_key_auth(state.api_key_manager));
        return route;
    };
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
