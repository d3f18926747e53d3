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
class Transfer;
}  // namespace detail

// An answer whose status and headers have arrived and whose body is read block by block, from the
// connection, as it is asked for: a consumer that reads slowly makes the server wait. Destroying
// the object before the body's end closes its connection. Reads must not overlap and must run on
// the executor that opened the stream.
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

    // Bytes received and not yet read; never above the client's `stream_buffer_limit`.
    std::size_t buffered_bytes() const;

    // Made by HttpClient::open_stream.
    StreamingResponse(std::uint16_t status, Headers headers,
                      std::shared_ptr<detail::Transfer> transfer);

  private:
    std::uint16_t status_ = 0;
    Headers headers_;
    std::shared_ptr<detail::Transfer> transfer_;
};

}  // namespace trevalo::upstream
