/*
 * Dispatches a request by exact path, then by method, through nested closures. Each `Route` is
 * flattened into one `Handler` when it is registered, and the router keeps a single outer handler
 * that looks the path up in a shared table; layers wrap either of the two.
 */
#include "http/router.hpp"

#include <algorithm>

namespace trevalo::http {

namespace {

// With GET and POST registered, `allow` becomes "GET,HEAD,POST"; a HEAD handler of its own keeps
// its place and suppresses the implied one.
Response method_not_allowed(const std::vector<std::pair<std::string, Handler>>& methods) {
    std::string allow;
    auto add = [&allow](std::string_view method) {
        if (!allow.empty()) allow.push_back(',');
        allow += method;
    };
    const bool has_head = std::any_of(methods.begin(), methods.end(),
                                      [](const auto& entry) { return entry.first == "HEAD"; });
    for (const auto& [method, handler] : methods) {
        add(method);
        if (method == "GET" && !has_head) add("HEAD");
    }
    Response response = Response::empty(405);
    response.headers.set("allow", std::move(allow));
    return response;
}

}  // namespace

Handler wrap(Layer layer, Handler inner) {
    // Not a coroutine: the layer's frame refers to `inner` inside this
    // closure, which lives as long as the router holding it.
    return [layer = std::move(layer), inner = std::move(inner)](Request& request) {
        return layer(request, inner);
    };
}

// Taken by value, so the coroutine's frame owns the response until it is awaited.
asio::awaitable<Response> ready(Response response) {
    co_return response;
}

Route& Route::on(std::string method, Handler handler) {
    for (auto& entry : methods_) {
        if (entry.first == method) {
            // Replacing in place keeps the method's position in `allow`.
            entry.second = std::move(handler);
            return *this;
        }
    }
    methods_.emplace_back(std::move(method), std::move(handler));
    return *this;
}

Route& Route::layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

Handler Route::into_handler() const {
    // The closure copies the methods, so later changes to the `Route` do not reach it.
    Handler handler = [methods = methods_](Request& request) -> asio::awaitable<Response> {
        const Handler* get = nullptr;
        for (const auto& [method, method_handler] : methods) {
            if (method == request.method) return method_handler(request);
            // GET is only remembered here, so an explicit HEAD handler wins even when it was added
            // after GET.
            if (method == "GET") get = &method_handler;
        }
        if (get != nullptr && request.method == "HEAD") return (*get)(request);
        return ready(method_not_allowed(methods));
    };
    // Layers A then B give B(A(dispatch)).
    for (const auto& layer : layers_) handler = wrap(layer, std::move(handler));
    return handler;
}

Route get(Handler handler) {
    return std::move(Route().get(std::move(handler)));
}
Route post(Handler handler) {
    return std::move(Route().post(std::move(handler)));
}

Router::Router() : table_(std::make_shared<Table>()) {
    // Capturing the table's shared pointer rather than `this` lets routes added later be found
    // through existing layers and keeps the closure valid when the router is moved.
    stack_ = [table = table_](Request& request) -> asio::awaitable<Response> {
        const auto found = table->routes.find(request.path());
        if (found == table->routes.end()) return ready(Response::empty(404));
        return found->second(request);
    };
}

Router& Router::route(std::string path, Route route) {
    table_->routes.insert_or_assign(std::move(path), route.into_handler());
    return *this;
}

Router& Router::layer(Layer layer) {
    stack_ = wrap(std::move(layer), std::move(stack_));
    return *this;
}

asio::awaitable<Response> Router::handle(Request& request) const {
    return stack_(request);
}

}  // namespace trevalo::http
