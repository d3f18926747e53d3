/*
 * Builds short JSON texts and wraps each in a 200 response. The health and discovery documents are
 * rebuilt from constants on each call, the OpenRPC text is copied as it stands, and the metrics
 * body is read from the shared state. The handlers ignore their request.
 */
#include "api/documents.hpp"

#include <nlohmann/json.hpp>

#include "api/admin/openrpc.hpp"
#include "http/router.hpp"

namespace trevalo::api {

// nlohmann's objects keep their keys sorted, which is the order these documents are written in.

std::string health_document() {
    // The braces become an object because each inner list is a pair starting with a string; an
    // entry of another shape would turn the whole value into an array.
    return nlohmann::json{
        {"service", "nimbra_trevalo_server"},
        {"status", "ok"},
        {"version", kServiceVersion},
    }
        .dump();
}

std::string rest_discovery_document() {
    return nlohmann::json{
        {"description", "OpenAI-compatible REST API for Trevalo"},
        {"name", "nimbra_trevalo_server"},
        {"protocol", "rest"},
        {"socket", "rest"},
        {"title", "Trevalo REST API"},
        {"version", kServiceVersion},
    }
        .dump();
}

std::string rpc_discovery_document() {
    return nlohmann::json{
        {"description", "JSON-RPC 2.0 admin interface and OpenAI-compatible API for Trevalo"},
        {"name", "nimbra_trevalo_server"},
        {"protocol", "openrpc"},
        {"socket", "rpc"},
        {"title", "Trevalo Server"},
        {"version", kServiceVersion},
    }
        .dump();
}

// A plain function, not a coroutine: the document is built during the call itself, before the
// returned awaitable is awaited.
boost::asio::awaitable<http::Response> health_handler(http::Request&) {
    return http::ready(http::Response::json(200, health_document()));
}

boost::asio::awaitable<http::Response> rest_discovery_handler(http::Request&) {
    return http::ready(http::Response::json(200, rest_discovery_document()));
}

boost::asio::awaitable<http::Response> rpc_discovery_handler(http::Request&) {
    return http::ready(http::Response::json(200, rpc_discovery_document()));
}

boost::asio::awaitable<http::Response> openrpc_document_handler(http::Request&) {
    // Not parsed and dumped again, since that could reorder the keys and change the stored bytes.
    return http::ready(http::Response::json(200, std::string(admin::openrpc_document_text())));
}

boost::asio::awaitable<http::Response> metrics_handler(const AppState& state, http::Request&) {
    return http::ready(http::Response::json(200, state.metrics->to_json().dump()));
}

}  // namespace trevalo::api
