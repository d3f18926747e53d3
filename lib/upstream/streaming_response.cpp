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

namespace {

// What a read of a response whose transfer was moved away gives.
template <class Result>
asio::awaitable<Result> moved_away() {
    co_return std::unexpected(
        HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
}

}  // namespace

// The reads hand back the transfer's own coroutine rather than awaiting it in one of their own,
// which would cost a coroutine frame a read.
asio::awaitable<StreamingResponse::Block> StreamingResponse::next_block() {
    if (!transfer_) return moved_away<Block>();
    return transfer_->next_block();
}

asio::awaitable<std::expected<std::string, HttpError>> StreamingResponse::read_to_end() {
    if (!transfer_) return moved_away<std::expected<std::string, HttpError>>();
    return transfer_->read_to_end();
}

std::size_t StreamingResponse::buffered_bytes() const {
    return transfer_ ? transfer_->buffered_bytes() : 0;
}

}  // namespace trevalo::upstream
