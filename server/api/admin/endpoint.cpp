/*
 * Puts the JSON-RPC dispatcher behind HTTP. The layer checks credentials from the query and the
 * headers, and either hands the request on to the next handler or answers at once. The endpoint
 * decodes the body, awaits the dispatcher and encodes its reply.
 */
#include "api/admin/endpoint.hpp"

#include <utility>

#include "api/admin/dispatch.hpp"
#include "http/json_body.hpp"
#include "http/query.hpp"
#include "json/codec.hpp"

namespace trevalo::api::admin {

boost::asio::awaitable<http::Response> rpc_endpoint(const AppState& state, http::Request& request) {
    auto body = co_await http::read_json<rpc::JsonRpcRequest>(request);
    // The error is itself a finished HTTP response, so it is returned as it is.
    if (!body) co_return std::move(body.error());
    const rpc::JsonRpcResponse reply = co_await jsonrpc_handler(state, std::move(*body));
    co_return http::Response::json(200, json::encode(reply));
}

http::Layer admin_auth(std::shared_ptr<const middleware::AdminAuth> auth) {
    return [auth = std::move(auth)](http::Request& request, const http::Handler& next) {
        auto checked = [&]() -> std::expected<void, middleware::AdminRefusal> {
            const auto query = middleware::read_token_query(http::parse_query(request.query()));
            // A refusal while reading the query ends the check here, before the authorization
            // header is looked at.
            if (!query) return std::unexpected(query.error());
            return middleware::check_admin_credentials(*auth, *query,
                                                       request.headers.get("authorization"));
        }();
        if (checked) return next(request);
        return http::ready(
            http::Response::text(checked.error().status, std::string(checked.error().body)));
    };
}

}  // namespace trevalo::api::admin
