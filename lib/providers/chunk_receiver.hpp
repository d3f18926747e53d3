#pragma once

// The channel a streamed chat answer arrives through, and its consumer's end.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "check/one_at_a_time.hpp"
#include "providers/responses.hpp"

namespace trevalo::providers {

// Bounded channel of a streamed answer (the producer creates it with capacity 100). The
// detached producer task shares ownership of it.
using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        ChatResponseChunk)>;

// The consumer's end of a chunk channel. Dropping it closes the channel, so every later send
// of the producer fails at once instead of waiting for room that never comes.
class ChunkReceiver {
  public:
    explicit ChunkReceiver(std::shared_ptr<ChunkChannel> channel) noexcept
        : channel_(std::move(channel)) {}
    ChunkReceiver(ChunkReceiver&& other) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
            finished_ = other.finished_;
        }
        return *this;
    }
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver() { close(); }

    // The next chunk in the producer's order; nothing once the last chunk (the one with `done`)
    // has been taken, or when the channel failed.
    boost::asio::awaitable<std::optional<ChatResponseChunk>> receive();
    // A chunk that is ready now, without waiting; nothing when none is, or once the channel has
    // ended (receive() then reports the end). Not to be called while a receive() is waiting.
    std::optional<ChatResponseChunk> try_receive();

  private:
    // close() alone completes waiting receivers only: a producer already waiting for room would
    // wait for good (Boost 1.81). After close() no send can start waiting any more, so the
    // cancel() that follows completes every send still waiting, with no window between the two.
    void close() noexcept {
        if (!channel_) return;
        channel_->close();
        channel_->cancel();
    }

    std::shared_ptr<ChunkChannel> channel_;
    bool finished_ = false;
    [[no_unique_address]] check::OneAtATime receiving_;
};

}  // namespace trevalo::providers
