/*
 * Builds authorised JSON requests and turns what comes back into either a body or a ProviderError.
 * fetch_success_body opens the stream, checks the status and only then reads the body; refusal
 * handles any status outside 2xx. Request errors stand for failed transfers and undecodable
 * answers, Api errors for answers the upstream refused.
 */
#include "openai/answer.hpp"

#include <utility>

#include "text/concat.hpp"
#include "text/utf8.hpp"
#include "upstream/status.hpp"

namespace trevalo::openai {
namespace {

namespace asio = boost::asio;
using providers::ProviderError;

}  // namespace

upstream::Header bearer(std::string_view api_key) {
    return {"Authorization", text::concat({"Bearer ", api_key})};
}

upstream::Request json_post(std::string url, std::string_view api_key, std::string body) {
    upstream::Request request;
    request.method = upstream::Method::Post;
    request.url = std::move(url);
    request.headers.push_back(bearer(api_key));
    // The content type travels with the body and is not pushed to the headers as well, which would
    // name it twice.
    request.body = upstream::Body{"application/json", std::move(body)};
    return request;
}

ProviderError api_error(std::uint16_t status, std::string_view body) {
    return ProviderError::Api{"HTTP " + upstream::status_text(status) + ": " +
                              text::to_utf8_lossy(body)};
}

ProviderError decode_error(const json::Error& error) {
    return ProviderError::Request{upstream::HttpError::decode(error.without_path()).message};
}

asio::awaitable<ProviderError> refusal(upstream::StreamingResponse response) {
    const std::uint16_t status = response.status();
    auto body = co_await response.read_to_end();
    // A failed read is dropped on purpose: the status already explains the refusal, and the error
    // text then ends after "HTTP {status}: ".
    co_return api_error(status, body ? *body : std::string());
}

asio::awaitable<std::expected<std::string, ProviderError>> fetch_success_body(
    const upstream::HttpClient& client, upstream::Request&& request) {
    auto opened = co_await client.open_stream(std::move(request));
    if (!opened) {
        co_return std::unexpected(ProviderError::Request{std::move(opened.error().message)});
    }
    if (!is_success(opened->status())) {
        // The response is moved into refusal, which reads its body, so `opened` must not be used
        // after this.
        co_return std::unexpected(co_await refusal(std::move(*opened)));
    }
    auto body = co_await opened->read_to_end();
    // A 2xx body that breaks off is a Request error; no partial text reaches the caller.
    if (!body) co_return std::unexpected(ProviderError::Request{std::move(body.error().message)});
    co_return std::move(*body);
}

}  // namespace trevalo::openai
