#pragma once

// What every upstream operation shares: the form of a request and the mapping of an answer
// that is not a success.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/codec.hpp"
#include "providers/errors.hpp"
#include "upstream/http_client.hpp"

namespace trevalo::openai {

// POST to `url` with the bearer key and one "Content-Type: application/json".
upstream::Request json_post(std::string url, std::string_view api_key, std::string body);

upstream::Header bearer(std::string_view api_key);

// ProviderError::Api with "HTTP {status} {reason}: {body}", the body decoded as UTF-8 with
// invalid sequences replaced.
providers::ProviderError api_error(std::uint16_t status, std::string_view body);

// ProviderError::Request for a 2xx body that does not decode.
providers::ProviderError decode_error(const json::Error& error);

constexpr bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// The ProviderError::Api of a refused request, after reading its body (an unreadable body
// counts as empty).
boost::asio::awaitable<providers::ProviderError> refusal(upstream::StreamingResponse response);

// Sends `request` and reads a 2xx body whole. The status is known before the body is read, so
// a refusal whose body breaks off still reports its status. The caller keeps `client` and
// `request` until the call completes (it awaits the call at once).
boost::asio::awaitable<std::expected<std::string, providers::ProviderError>> fetch_success_body(
    const upstream::HttpClient& client, upstream::Request&& request);

template <class T>
std::expected<T, providers::ProviderError> decode_answer(std::string_view body) {
    auto value = json::decode<T>(body);
    if (!value) return std::unexpected(decode_error(value.error()));
    return std::move(*value);
}

}  // namespace trevalo::openai
