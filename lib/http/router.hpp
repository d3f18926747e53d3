#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

// Answers one request. The request outlives the returned awaitable.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Wraps a handler: runs before it, decides whether and how to call `next`,
// and may change what comes back. `next` stays valid while the layer runs.
using Layer = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

// `layer` around `inner`, as one handler.
Handler wrap(Layer layer, Handler inner);

// An awaitable that yields `response` at once, for handlers and layers that
// answer without waiting.
asio::awaitable<Response> ready(Response response);

// The methods served at one path. A GET handler also serves HEAD (the
// connection leaves the body out). Any other method is answered 405 with
// `allow` naming the served methods, comma-separated in the order added.
class Route {
  public:
    Route& get(Handler handler) { return on("GET", std::move(handler)); }
    Route& post(Handler handler) { return on("POST", std::move(handler)); }
    Route& on(std::string method, Handler handler);

    // Wraps the whole route: layers run before the method is matched, so a
    // guard answers ahead of the 405. The last layer added is outermost.
    Route& layer(Layer layer);

    // The route as one handler: layers around method dispatch.
    Handler into_handler() const;

  private:
    std::vector<std::pair<std::string, Handler>> methods_;
    std::vector<Layer> layers_;
};

Route get(Handler handler);
Route post(Handler handler);

// Exact-path routing. A path without a route is answered 404 with an empty
// body. Immutable once serving starts; shared by every connection.
class Router {
  public:
    Router();
    Router(Router&&) noexcept = default;
    Router& operator=(Router&&) noexcept = default;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Adds (or replaces) the route at `path`.
    Router& route(std::string path, Route route);

    // Wraps every route and the answer for unrouted paths, including routes
    // added later. The last layer added is outermost.
    Router& layer(Layer layer);

    asio::awaitable<Response> handle(Request& request) const;

  private:
    struct Table {
        std::map<std::string, Handler, std::less<>> routes;
    };

    std::shared_ptr<Table> table_;
    Handler stack_;
};

}  // namespace trevalo::http
