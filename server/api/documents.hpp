#pragma once

// The routes that answer with a JSON document and need no credential: /health on both sockets,
// the discovery document of each socket, the admin API's OpenRPC document and /metrics.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace trevalo::api {

// The version every document of this program reports.
inline constexpr std::string_view kServiceVersion = "0.1.0";

// {"service":"nimbra_trevalo_server","status":"ok","version":"0.1.0"}; independent of
// providers, registry and key store.
std::string health_document();
// The REST socket's service-discovery document.
std::string rest_discovery_document();
// The admin socket's service-discovery document.
std::string rpc_discovery_document();

// GET /health: 200 with the health document.
boost::asio::awaitable<http::Response> health_handler(http::Request& request);
// GET /.well-known/nimbraservice.json on the REST socket.
boost::asio::awaitable<http::Response> rest_discovery_handler(http::Request& request);
// GET /.well-known/nimbraservice.json on the admin socket.
boost::asio::awaitable<http::Response> rpc_discovery_handler(http::Request& request);
// GET /openrpc.json: the admin API's OpenRPC document, byte for byte as stored.
boost::asio::awaitable<http::Response> openrpc_document_handler(http::Request& request);
// GET /metrics: 200 with the metrics summary {"errors_total","requests_total","unique_ips"}.
boost::asio::awaitable<http::Response> metrics_handler(const AppState& state,
                                                       http::Request& request);

}  // namespace trevalo::api
