#pragma once

// The shared chat records, ProviderError and the chat interface of a provider instance.
// Code that only handles records can include the lighter providers/messages.hpp,
// providers/responses.hpp or providers/errors.hpp instead.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "providers/errors.hpp"
#include "providers/messages.hpp"
#include "providers/responses.hpp"
#include "providers/tools.hpp"

namespace trevalo::providers {

// Bounded channel of a streamed answer (the producer creates it with capacity 100). The
// detached producer task shares ownership, so the consumer may drop its end at any time.
using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        ChatResponseChunk)>;
using ChunkReceiver = std::shared_ptr<ChunkChannel>;

// One upstream account. Operations are const: an instance holds no state that a call changes,
// so any number of calls may run at once from any thread.
class Provider {
  public:
    virtual ~Provider() = default;

    // The instance name, also its key in the provider map.
    virtual std::string_view name() const = 0;
    // Failures after the stream started arrive as the channel's last chunk, not as an error.
    virtual boost::asio::awaitable<std::expected<ChunkReceiver, ProviderError>> chat_stream(
        ChatRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<ChatResponse, ProviderError>> chat(
        ChatRequest request) const = 0;
};

}  // namespace trevalo::providers
