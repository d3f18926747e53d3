#include "upstream/streaming_response.hpp"

#include "upstream/detail/transfer.hpp"

namespace trevalo::upstream {

namespace asio = boost::asio;

StreamingResponse::StreamingResponse(std::uint16_t status, Headers headers,
                                     std::shared_ptr<detail::Transfer> transfer)
    : status_(status), headers_(std::move(headers)), transfer_(std::move(transfer)) {}

StreamingResponse::StreamingResponse(StreamingResponse&& other) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept = default;
StreamingResponse::~StreamingResponse() = default;

asio::awaitable<StreamingResponse::Block> StreamingResponse::next_block() {
    if (!transfer_) {
        co_return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
    }
    co_return co_await transfer_->next_block();
}

asio::awaitable<std::expected<std::string, HttpError>> StreamingResponse::read_to_end() {
    if (!transfer_) {
        co_return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
    }
    co_return co_await transfer_->read_to_end();
}

std::size_t StreamingResponse::buffered_bytes() const {
    return transfer_ ? transfer_->buffered_bytes() : 0;
}

}  // namespace trevalo::upstream
