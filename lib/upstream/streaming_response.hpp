#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "upstream/http_error.hpp"
#include "upstream/response.hpp"

namespace trevalo::upstream {

namespace detail {
class StreamChannel;
class Transfer;
}  // namespace detail

// An answer whose status and headers have arrived and whose body is read block by block. Reading
// slowly pauses the transfer (its buffer is bounded); destroying the object ends the transfer and
// closes its connection. Reads must not overlap; the object may be moved between threads.
class StreamingResponse {
  public:
    // A block of the body exactly as it arrived, std::nullopt once the body has ended, or the
    // error that ended it (the client's total time limit included).
    using Block = std::expected<std::optional<std::string>, HttpError>;

    StreamingResponse(StreamingResponse&& other) noexcept;
    StreamingResponse& operator=(StreamingResponse&& other) noexcept;
    StreamingResponse(const StreamingResponse&) = delete;
    StreamingResponse& operator=(const StreamingResponse&) = delete;
    ~StreamingResponse();

    std::uint16_t status() const { return status_; }
    const Headers& headers() const { return headers_; }

    boost::asio::awaitable<Block> next_block();

    // The rest of the body in one string.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_to_end();

    // Bytes received and not yet read; never above the client's `stream_buffer_limit` (or one
    // block, should a single block be larger).
    std::size_t buffered_bytes() const;

  private:
    friend class detail::Transfer;
    StreamingResponse(std::uint16_t status, Headers headers,
                      std::shared_ptr<detail::StreamChannel> channel);

    std::uint16_t status_ = 0;
    Headers headers_;
    std::shared_ptr<detail::StreamChannel> channel_;
};

}  // namespace trevalo::upstream
