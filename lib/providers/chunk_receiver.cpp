/*
 * Takes chunks off the shared channel, either by suspending until one arrives or by polling. Both
 * paths set the same flag on a channel error or a chunk marked done, and later calls then return
 * nothing without touching the channel.
 */
#include "providers/chunk_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trevalo::providers {

boost::asio::awaitable<std::optional<ChatResponseChunk>> ChunkReceiver::receive() {
    if (finished_ || !channel_) co_return std::nullopt;
    const auto turn = receiving_.take("two receives of one chunk stream at once");
    auto [error, chunk] =
        co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
        finished_ = true;
        co_return std::nullopt;
    }
    // The done chunk itself is still handed out; only the next call returns nothing.
    if (chunk.done) finished_ = true;
    co_return std::move(chunk);
}

std::optional<ChatResponseChunk> ChunkReceiver::try_receive() {
    TREVALO_EXPECTS(!receiving_.busy(), "a chunk taken without waiting while a receive waits");
    if (finished_ || !channel_) return std::nullopt;
    std::optional<ChatResponseChunk> ready;
    // With an empty channel the handler does not run, so ready stays empty.
    channel_->try_receive([&](boost::system::error_code error, ChatResponseChunk&& chunk) {
        if (error) {
            finished_ = true;
            return;
        }
        if (chunk.done) finished_ = true;
        ready = std::move(chunk);
    });
    return ready;
}

}  // namespace trevalo::providers
