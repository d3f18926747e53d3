#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/run.hpp"
#include "support/upstream/environment.hpp"
#include "support/upstream/test_roots.hpp"
#include "support/upstream/test_server.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::upstream::testing {

using trevalo::testing::run;

// A client built with no proxy variables set except `environment`: the machine's own settings
// must not leak into the tests.
inline HttpClient make_client(ClientOptions options = test_client_options(),
                              ScopedEnvironment::Changes environment = {}) {
    ScopedEnvironment scoped(ScopedEnvironment::without_proxies(std::move(environment)));
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    return *client;
}

// Limits that turn a would-be hang of a faulty client into a failure; never reached otherwise.
inline ClientOptions guarded_options() {
    ClientOptions options = test_client_options();
    options.total_timeout = std::chrono::seconds(60);
    return options;
}

inline Request post_json(std::string url, std::string json, std::vector<Header> headers = {}) {
    Request request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = Body{"application/json", std::move(json)};
    return request;
}

inline Request get(std::string url) {
    Request request;
    request.method = Method::Get;
    request.url = std::move(url);
    return request;
}

inline std::vector<std::pair<std::string, std::string>> location_header(std::string location) {
    return {{"Location", std::move(location)}};
}

// Tells `received` that the request is in, holds the connection without answering until the
// client closes it, then tells `closed`.
inline asio::awaitable<bool> hold_until_closed(Exchange& exchange, Notice& received,
                                               Notice& closed) {
    received.set();
    char byte = 0;
    while (co_await exchange.connection.read_some(asio::buffer(&byte, 1)) > 0) {
    }
    closed.set();
    co_return false;
}

// A chunk of a chunked transfer coding.
inline std::string chunk(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

// Answers every request with 200 and `body`.
inline Handler answer(std::string body) {
    return [body = std::move(body)](Exchange& exchange) -> asio::awaitable<bool> {
        co_return co_await exchange.respond(200, body);
    };
}

}  // namespace trevalo::upstream::testing
