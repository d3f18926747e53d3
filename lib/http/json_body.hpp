#pragma once

// The JSON body extractor: content type, then the body within the limit,
// then the record. Every refusal is the plain-text answer to send as it is.
//
//   auto body = co_await http::read_json<OpenAIChatRequest>(request);
//   if (!body) co_return std::move(body.error());

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"

namespace trevalo::http {

// `decode` turns the body text into a T or a json::Error: syntax and
// truncation errors are answered 400, shape errors 422, with the error's
// text (field path and position included).
template <typename T, std::invocable<std::string_view> Decode>
asio::awaitable<std::expected<T, Response>> read_json_with(Request& request, Decode decode,
                                                           std::size_t limit = kBodyLimit) {
    if (!has_json_content_type(request.headers)) {
        co_return std::unexpected(json_content_type_refusal());
    }
    auto bytes = co_await read_body(request, limit);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    std::expected<T, json::Error> decoded = decode(std::string_view(*bytes));
    if (!decoded) {
        const json::Error& error = decoded.error();
        co_return std::unexpected(error.is_data() ? json_data_refusal(error.to_string())
                                                  : json_syntax_refusal(error.to_string()));
    }
    co_return std::move(*decoded);
}

template <typename T>
asio::awaitable<std::expected<T, Response>> read_json(Request& request,
                                                      std::size_t limit = kBodyLimit) {
    return read_json_with<T>(
        request, [](std::string_view text) { return json::decode<T>(text); }, limit);
}

}  // namespace trevalo::http
