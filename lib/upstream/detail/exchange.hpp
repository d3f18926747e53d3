#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/detail/connection.hpp"
#include "upstream/detail/dialer.hpp"
#include "upstream/detail/pool.hpp"
#include "upstream/detail/response_parser.hpp"
#include "upstream/detail/step_failure.hpp"
#include "upstream/response.hpp"

namespace trevalo::upstream::detail {

// One HTTP/1.1 round trip on one connection, on the executor of the coroutine that runs it (all
// its operations come from there, one at a time): the request is written, the final answer's head
// read, then the body as it is asked for. The body is read from the connection only as the
// consumer asks, so a slow consumer makes the server wait.
class Exchange {
  public:
    using Block = std::expected<std::optional<std::string>, StepFailure>;

    // `buffer_limit`: the bytes of the answer held for a consumer that has not asked for them.
    Exchange(asio::any_io_executor io, std::size_t buffer_limit)
        : io_(std::move(io)), buffer_limit_(buffer_limit) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Writes `head`, then `body`, on a connection to `route` (an idle one of `pool`, else one
    // that `dialer` makes) and reads until the final answer's head is in. A pooled connection
    // that fails before any byte of the request went out was closed by the server while it lay
    // idle, so the server saw nothing: the request goes out again on the next one.
    asio::awaitable<std::expected<void, StepFailure>> open(const Route& route, ConnectionPool& pool,
                                                           Dialer& dialer, std::string_view head,
                                                           std::string_view body);

    // The final answer's, once open() succeeded.
    std::uint16_t status() const { return parser_.status(); }
    const Headers& headers() const { return parser_.headers(); }
    Headers take_headers() { return parser_.take_headers(); }

    // The next piece of the body as it arrived, nullopt at its end. After a failure, every call
    // returns it again.
    asio::awaitable<Block> next_block();
    // The rest of the body.
    asio::awaitable<std::expected<std::string, StepFailure>> read_to_end();

    // Whether the next read has to wait for the connection (nothing is held to hand out).
    bool must_read() const { return pending_.empty() && !failed_ && !complete(); }
    // The whole answer has been read.
    bool complete() const { return parser_.complete(); }
    // Bytes received and not yet handed out.
    std::size_t buffered_bytes() const;

    // The connection, when the answer ended cleanly and the server keeps it open for another
    // request; null otherwise. The exchange holds no connection afterwards.
    std::unique_ptr<Connection> take_reusable_connection();

    // Ends the operation under way, and every later one, with a Cancelled failure. The
    // connection is not reused.
    void cancel();

  private:
    asio::awaitable<std::expected<void, StepFailure>> read_head();
    // Parses what is buffered and reads more until `done()` says so; body bytes go to `body`.
    template <class Done>
    asio::awaitable<std::expected<void, StepFailure>> parse_until(Done done, std::string& body);

    asio::any_io_executor io_;
    const std::size_t buffer_limit_;
    std::unique_ptr<Connection> connection_;
    ResponseParser parser_;
    std::string pending_;  // body bytes parsed and not yet handed out
    std::optional<StepFailure> failed_;
    bool cancelled_ = false;
};

}  // namespace trevalo::upstream::detail
