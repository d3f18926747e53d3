#include "upstream/http_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/detail/client_core.hpp"
#include "upstream/detail/curl_engine.hpp"
#include "upstream/detail/transfer.hpp"

namespace trevalo::upstream {

namespace asio = boost::asio;
using detail::CurlEngine;
using detail::Transfer;

namespace {

// Hands the transfer to the curl thread, which from then on holds the only strong reference:
// easy handles are made and destroyed there alone.
template <class Result>
auto start_transfer() {
    return [](auto handler, std::shared_ptr<Transfer> transfer) {
        const std::weak_ptr<Transfer> weak = transfer;
        transfer->set_completion(detail::make_completion<Result>(
            std::move(handler), [weak] { Transfer::request_abort(weak); }));
        CurlEngine::instance().post([transfer = std::move(transfer)]() mutable {
            CurlEngine::instance().start(std::move(transfer));
        });
    };
}

}  // namespace

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
    if (!CurlEngine::instance().running()) {
        return std::unexpected(HttpError{HttpErrorKind::Transfer, "could not start curl"});
    }
    CURLSH* share = curl_share_init();
    if (share == nullptr ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        if (share != nullptr) curl_share_cleanup(share);
        return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "could not make a connection pool"});
    }
    return HttpClient(std::make_shared<const detail::ClientCore>(
        options, ProxySettings::from_environment(), share));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::perform(Request request) const {
    using Result = Transfer::WholeResult;
    auto transfer = Transfer::create(core_, std::move(request), false);
    if (!transfer) co_return std::unexpected(std::move(transfer.error()));
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        start_transfer<Result>(), asio::use_awaitable, std::move(*transfer));
}

asio::awaitable<std::expected<StreamingResponse, HttpError>> HttpClient::open_stream(
    Request request, std::stop_token stop) const {
    using Result = Transfer::OpenResult;
    auto transfer = Transfer::create(core_, std::move(request), true, std::move(stop));
    if (!transfer) co_return std::unexpected(std::move(transfer.error()));
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        start_transfer<Result>(), asio::use_awaitable, std::move(*transfer));
}

void stop_transfer_thread() {
    CurlEngine::instance().stop();
}

}  // namespace trevalo::upstream
