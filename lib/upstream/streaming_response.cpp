#include "upstream/streaming_response.hpp"

#include "upstream/detail/exchange.hpp"

namespace trevalo::upstream {

namespace asio = boost::asio;

StreamingResponse::StreamingResponse(std::uint16_t status, Headers headers,
                                     std::shared_ptr<detail::Exchange> exchange)
    : status_(status), headers_(std::move(headers)), exchange_(std::move(exchange)) {}

StreamingResponse::StreamingResponse(StreamingResponse&& other) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept = default;
StreamingResponse::~StreamingResponse() = default;

asio::awaitable<StreamingResponse::Block> StreamingResponse::next_block() {
    if (!exchange_) {
        co_return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
    }
    co_return co_await exchange_->next_block();
}

asio::awaitable<std::expected<std::string, HttpError>> StreamingResponse::read_to_end() {
    if (!exchange_) {
        co_return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
    }
    co_return co_await exchange_->read_to_end();
}

std::size_t StreamingResponse::buffered_bytes() const {
    return exchange_ ? exchange_->buffered_bytes() : 0;
}

}  // namespace trevalo::upstream
