/*
 * Builds a client around one shared, constant core and runs each request as a Transfer on the
 * awaiting coroutine's executor. Both request paths create the transfer, open it, then take its
 * status and headers. They part at the body: perform reads it to the end, while open_stream hands
 * the live transfer over to the StreamingResponse. The first step that fails ends the request with
 * that step's error.
 */
#include "upstream/http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/detail/client_core.hpp"
#include "upstream/detail/tls.hpp"
#include "upstream/detail/transfer.hpp"

namespace trevalo::upstream {

namespace asio = boost::asio;
using detail::Transfer;

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
    // Uses the trusted roots before `options` is moved into the core below.
    auto tls = detail::make_client_tls_context(options.trusted_roots);
    if (!tls) return std::unexpected(HttpError{HttpErrorKind::Tls, std::move(tls.error())});
    return HttpClient(std::make_shared<const detail::ClientCore>(
        std::move(options), ProxySettings::from_environment(), std::move(*tls)));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::perform(Request request) const {
    auto transfer = Transfer::create(core_, std::move(request), co_await asio::this_coro::executor);
    if (!transfer) co_return std::unexpected(std::move(transfer.error()));
    auto opened = co_await (*transfer)->open();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto body = co_await (*transfer)->read_to_end();
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return Response{(*transfer)->status(), (*transfer)->take_headers(), std::move(*body)};
}

asio::awaitable<std::expected<StreamingResponse, HttpError>> HttpClient::open_stream(
    Request request, std::stop_token stop) const {
    auto transfer = Transfer::create(core_, std::move(request), co_await asio::this_coro::executor,
                                     std::move(stop));
    if (!transfer) co_return std::unexpected(std::move(transfer.error()));
    auto opened = co_await (*transfer)->open();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Status and headers go into locals first, because the call below moves the transfer away and
    // function arguments have no fixed order of evaluation.
    const std::uint16_t status = (*transfer)->status();
    Headers headers = (*transfer)->take_headers();
    co_return StreamingResponse(status, std::move(headers), std::move(*transfer));
}

}  // namespace trevalo::upstream
