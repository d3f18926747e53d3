#pragma once

// The two routers and the shared state they hand to every request. Both wrap every route, and
// the answer for a path without one, in the same stack, outermost first: request context, the
// router's own rate limit, CORS, request tracing; route-level guards sit inside it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "api/state.hpp"
#include "diag/log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "logging/operation_logger.hpp"
#include "middleware/admin_auth.hpp"
#include "middleware/apikey.hpp"
#include "registry/registry.hpp"
#include "registry/types.hpp"
#include "service/chat.hpp"
#include "service/embedding.hpp"
#include "service/stt.hpp"
#include "service/tts.hpp"

namespace trevalo::api {

struct RpcRouter {
    http::Router router;
    AppState state;
};

// Assembles the shared state (new metrics, the services and the registry behind locks of their
// own, the start instant) and the admin router: POST /rpc behind the admin credential check,
// then /health, /openrpc.json and the discovery document, open to any local client. Without an
// MCP manager the state gets an empty one.
RpcRouter create_rpc_router(Shared<config::Config> config, service::ChatService chat,
                            service::TtsService tts, service::SttService stt,
                            service::EmbeddingService embedding, registry::RegistryHandle registry,
                            std::shared_ptr<logging::OperationLogger> operation_logger,
                            diag::ReloadHandle log_reload_handle, std::string log_level,
                            std::shared_ptr<middleware::ApiKeyManager> api_key_manager,
                            registry::ModelMap models_config, std::string models_config_path,
                            std::shared_ptr<const middleware::AdminAuth> admin_auth,
                            std::shared_ptr<mcp::McpManager> mcp_manager = nullptr);

// A REST endpoint under /v1/: its copy of the state and the request.
using Endpoint = std::function<boost::asio::awaitable<http::Response>(AppState, http::Request&)>;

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
http::Router create_rest_router(AppState state);
http::Router create_rest_router(AppState state, RestEndpoints endpoints);

}  // namespace trevalo::api
