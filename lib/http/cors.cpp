/*
 * Builds a layer that answers OPTIONS requests itself and otherwise awaits the next handler, then
 * adds the CORS headers to the response that comes back. Both paths share one helper, which looks
 * up the request's origin in the allowed list that the layer captured.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <utility>

namespace trevalo::http {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

void allow(Response& response, const AllowedOrigins& origins, const Request& request) {
    if (auto value = origins.allow_origin(request.headers.get("origin"))) {
        response.headers.set("access-control-allow-origin", std::move(*value));
    }
    // Appended even when the origin was refused, since that answer depends on the request too;
    // append also keeps a `vary` set by the handler.
    response.headers.append("vary", std::string(kVary));
}

}  // namespace

AllowedOrigins AllowedOrigins::from_list(std::span<const std::string> origins) {
    std::vector<std::string> listed;
    for (const auto& origin : origins) {
        // Drops what was gathered so far: the items "a", "*" give any origin, not a list of one.
        if (origin == "*") return any();
        if (!origin.empty()) listed.push_back(origin);
    }
    return AllowedOrigins(false, std::move(listed));
}

std::optional<std::string> AllowedOrigins::allow_origin(
    std::optional<std::string_view> origin) const {
    if (any_) return "*";
    // An empty list therefore refuses every origin.
    if (!origin || std::find(listed_.begin(), listed_.end(), *origin) == listed_.end()) {
        return std::nullopt;
    }
    return std::string(*origin);
}

Layer cors_layer(AllowedOrigins origins) {
    return [origins = std::move(origins)](Request& request,
                                          const Handler& next) -> asio::awaitable<Response> {
        if (request.method == "OPTIONS") {
            Response preflight = Response::empty(200);
            allow(preflight, origins, request);
            preflight.headers.set("access-control-allow-methods", "*");
            preflight.headers.set("access-control-allow-headers", "*");
            co_return preflight;
        }
        Response response = co_await next(request);
        allow(response, origins, request);
        co_return response;
    };
}

}  // namespace trevalo::http
