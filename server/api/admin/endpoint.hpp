#pragma once

// The HTTP side of the admin API: POST /rpc, and the admin credential check in front of it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "middleware/admin_auth.hpp"

namespace trevalo::api::admin {

// POST /rpc: reads the JSON-RPC request (plain-text 415, 413, 400 or 422 when it cannot) and
// answers 200 with the reply of its method, whatever the method's outcome.
boost::asio::awaitable<http::Response> rpc_endpoint(const AppState& state, http::Request& request);

// The admin credential check: a request passes with the static token or an admin JSON Web
// Token, from the authorization header or the `token` query value; any other is refused in
// plain text before its body is read.
http::Layer admin_auth(std::shared_ptr<const middleware::AdminAuth> auth);

}  // namespace trevalo::api::admin
