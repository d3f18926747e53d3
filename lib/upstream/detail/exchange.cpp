/*
 * Sends a request and parses its answer piece by piece. open() comes first, then next_block() or
 * read_to_end() for the body, and take_reusable_connection() last, since it empties the exchange.
 * Reads go through parse_until(), which feeds the connection's buffer to the parser and collects
 * body bytes in pending_ or in read_to_end()'s own string. A failure while reading the body is
 * kept in failed_ and drops the connection.
 */
#include "upstream/detail/exchange.hpp"

namespace trevalo::upstream::detail {

asio::awaitable<std::expected<void, StepFailure>> Exchange::open(const Route& route,
                                                                 ConnectionPool& pool,
                                                                 Dialer& dialer,
                                                                 std::string_view head,
                                                                 std::string_view body) {
    // Ends because a retry needs a pooled connection: once the pool has none for the route, a
    // dialed one is used, and its failure is final.
    for (;;) {
        if (cancelled_) co_return std::unexpected(StepFailure::cancelled());
        connection_ = pool.take(route.key, io_);
        const bool pooled = connection_ != nullptr;
        if (!pooled) {
            auto dialed = co_await dialer.dial(route);
            if (!dialed) co_return std::unexpected(std::move(dialed.error()));
            connection_ = std::move(*dialed);
        }
        const auto [ec, written] = co_await connection_->write(head, body);
        if (!ec) break;
        // With 0 bytes written the request can be repeated without risk of running twice. After
        // even 1 byte the server may have acted on it, so the failure is returned.
        const bool unseen =
            pooled && written == 0 && !cancelled_ && ec != asio::error::operation_aborted;
        connection_.reset();
        if (!unseen) co_return std::unexpected(StepFailure::of_io(ec, cancelled_));
    }
    co_return co_await read_head();
}

// `done` is held by value because it must survive suspensions; `body` is a reference and must
// outlive the coroutine.
template <class Done>
asio::awaitable<std::expected<void, StepFailure>> Exchange::parse_until(Done done,
                                                                        std::string& body) {
    for (;;) {
        if (done()) co_return std::expected<void, StepFailure>();
        // Taken before feeding, so a failure is marked by whether the head was complete when this
        // round began.
        const bool reading_body = parser_.head_complete();
        const std::string_view buffered = connection_->buffered();
        if (!buffered.empty()) {
            auto consumed = parser_.feed(buffered, body);
            if (!consumed) {
                co_return std::unexpected(StepFailure{
                    HttpErrorKind::Transfer, "invalid answer: " + consumed.error(), reading_body});
            }
            connection_->consume(*consumed);
            if (*consumed > 0) continue;
        }
        if (cancelled_) co_return std::unexpected(StepFailure::cancelled(reading_body));
        // A slow consumer is held to the limit on what an answer keeps buffered.
        const std::size_t held = pending_.size() + connection_->buffered().size();
        // With a limit of 1000 and 900 bytes held, 100 more are asked for. At or above the limit
        // it is 1, which avoids unsigned wrap-around and still lets the parse advance.
        const error_code ec =
            co_await connection_->read_more(buffer_limit_ > held ? buffer_limit_ - held : 1);
        if (ec == asio::error::eof && !cancelled_) {
            // The parser decides whether the close is a valid end of the answer or cuts it short.
            auto ended = parser_.finish_at_eof();
            if (!ended) {
                co_return std::unexpected(
                    StepFailure{HttpErrorKind::Transfer, ended.error(), reading_body});
            }
            co_return std::expected<void, StepFailure>();
        }
        if (ec) co_return std::unexpected(StepFailure::of_io(ec, cancelled_, reading_body));
    }
}

// The parse itself, not a coroutine around it: no frame of its own.
asio::awaitable<std::expected<void, StepFailure>> Exchange::read_head() {
    return parse_until([this] { return parser_.head_complete(); }, pending_);
}

asio::awaitable<Exchange::Block> Exchange::next_block() {
    if (must_read()) {
        auto parsed = co_await parse_until(
            [this] { return !pending_.empty() || parser_.complete(); }, pending_);
        if (!parsed) {
            failed_ = parsed.error();
            connection_.reset();
        }
    }
    // Bytes parsed before a failure are handed out first; the failure follows on the next call.
    if (!pending_.empty()) {
        std::string block = std::move(pending_);
        pending_.clear();
        co_return block;
    }
    if (failed_) co_return std::unexpected(*failed_);
    co_return std::nullopt;
}

asio::awaitable<std::expected<std::string, StepFailure>> Exchange::read_to_end() {
    std::string body = std::move(pending_);
    pending_.clear();
    if (failed_) co_return std::unexpected(*failed_);
    if (complete()) co_return body;
    auto parsed = co_await parse_until([this] { return parser_.complete(); }, body);
    if (!parsed) {
        // Copied before the error is moved out, so later calls can return it again.
        failed_ = parsed.error();
        connection_.reset();
        co_return std::unexpected(std::move(parsed.error()));
    }
    co_return body;
}

std::size_t Exchange::buffered_bytes() const {
    return pending_.size() + (connection_ ? connection_->buffered().size() : 0);
}

std::unique_ptr<Connection> Exchange::take_reusable_connection() {
    // Moved out first, so a connection that fails the test below is closed on return. Leftover
    // bytes rule out reuse because the next request would read them as its answer.
    std::unique_ptr<Connection> connection = std::move(connection_);
    const bool reusable = connection && complete() && parser_.keep_alive() &&
                          connection->buffered().empty() && !cancelled_;
    return reusable ? std::move(connection) : nullptr;
}

void Exchange::cancel() {
    cancelled_ = true;
    if (connection_) connection_->cancel();
}

}  // namespace trevalo::upstream::detail
