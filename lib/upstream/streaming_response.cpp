#include "upstream/streaming_response.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/detail/stream_channel.hpp"

namespace trevalo::upstream {

namespace asio = boost::asio;

StreamingResponse::StreamingResponse(std::uint16_t status, Headers headers,
                                     std::shared_ptr<detail::StreamChannel> channel)
    : status_(status), headers_(std::move(headers)), channel_(std::move(channel)) {}

StreamingResponse::StreamingResponse(StreamingResponse&& other) noexcept = default;

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->abandon();
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        channel_ = std::move(other.channel_);
    }
    return *this;
}

StreamingResponse::~StreamingResponse() {
    if (channel_) channel_->abandon();
}

asio::awaitable<StreamingResponse::Block> StreamingResponse::next_block() {
    if (!channel_) {
        co_return std::unexpected(
            HttpError{HttpErrorKind::Transfer, "response body read after the stream was moved"});
    }
    if (auto ready = channel_->try_take()) co_return std::move(*ready);

    auto initiate = [](auto handler, std::shared_ptr<detail::StreamChannel> channel) {
        // Cancelling a read gives the whole stream up: the transfer ends and the read completes
        // with the cancellation.
        std::weak_ptr<detail::StreamChannel> weak = channel;
        channel->wait(detail::make_completion<Block>(std::move(handler), [weak] {
            if (auto alive = weak.lock()) alive->abandon();
        }));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Block)>(
        initiate, asio::use_awaitable, channel_);
}

asio::awaitable<std::expected<std::string, HttpError>> StreamingResponse::read_to_end() {
    std::string body;
    for (;;) {
        Block block = co_await next_block();
        if (!block) co_return std::unexpected(std::move(block.error()));
        if (!*block) co_return body;
        body += **block;
    }
}

std::size_t StreamingResponse::buffered_bytes() const {
    return channel_ ? channel_->buffered_bytes() : 0;
}

}  // namespace trevalo::upstream
