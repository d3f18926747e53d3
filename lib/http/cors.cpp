#include "http/cors.hpp"

namespace trevalo::http {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace

Layer cors_layer() {
    return [](Request& request, const Handler& next) -> asio::awaitable<Response> {
        if (request.method == "OPTIONS") {
            Response preflight = Response::empty(200);
            preflight.headers.set("access-control-allow-origin", "*");
            preflight.headers.set("access-control-allow-methods", "*");
            preflight.headers.set("access-control-allow-headers", "*");
            preflight.headers.append("vary", std::string(kVary));
            co_return preflight;
        }
        Response response = co_await next(request);
        response.headers.set("access-control-allow-origin", "*");
        response.headers.append("vary", std::string(kVary));
        co_return response;
    };
}

}  // namespace trevalo::http
