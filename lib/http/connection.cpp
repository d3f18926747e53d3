// The HTTP/1.x connection loop: the one place that speaks Beast. Handlers
// see only our Request and Response.

#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check/expects.hpp"
#include "diag/unexpected.hpp"
#include "http/log_target.hpp"
#include "http/response_head.hpp"
#include "io/write_now.hpp"
#include "text/ascii.hpp"

namespace trevalo::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Request head limits: the buffer may grow to this many bytes, with at most
// kMaxFields header fields and a target of at most kMaxTarget bytes.
constexpr std::uint32_t kHeadLimit = 417'792;
constexpr std::size_t kMaxFields = 100;
// Room for the fields of a usual request head from the start, rather than growing one by one.
constexpr std::size_t kUsualFields = 8;
constexpr std::size_t kUsualFieldBytes = 512;
constexpr std::size_t kMaxTarget = 65'534;
// While a handler runs, bytes the peer sends ahead are kept up to this much;
// beyond it the connection stops looking for the peer's end until the reply.
constexpr std::size_t kReadAheadLimit = kHeadLimit + 65'536;
// Closing, the connection reads and drops up to this much of what the peer is
// still sending (a refused body), so that the peer can finish its write and
// read the reply instead of running into a broken pipe.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
// One write of a streamed body takes at most this many ready pieces, or about this many bytes.
constexpr std::size_t kGatherPieces = 64;
constexpr std::size_t kGatherBytes = 64 * 1024;
// What the peer sends ahead while a handler runs is taken this much at a time.
constexpr std::size_t kWatchReadSize = 1024;
// A request body longer than this is read this much at a time.
constexpr std::size_t kLargeBodyRead = 64 * 1024;
// A chunk-size line, its extensions included, may be this long; the trailers take the head's
// limit. Only those wait whole in the read buffer: chunk data goes to the body as it arrives.
constexpr std::size_t kChunkLineLimit = 4096;
// The most the read buffer ever holds: a head at its limit and one read beyond it, or what the
// peer sent ahead while a handler ran, with room for the next body read.
constexpr std::size_t kReadBufferLimit = kReadAheadLimit + kLargeBodyRead;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Limits of the HTTP layer that Beast's parser does not know.
enum class FramingError { TooManyFields = 1, TargetTooLong, ChunkLineTooLong, TrailersTooLong };

class FramingErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "trevalo.http.framing"; }
    std::string message(int value) const override {
        switch (static_cast<FramingError>(value)) {
            case FramingError::TooManyFields:
                return "too many header fields";
            case FramingError::TargetTooLong:
                return "request target too long";
            case FramingError::ChunkLineTooLong:
                return "chunk size line too long";
            case FramingError::TrailersTooLong:
                return "trailer fields too long";
        }
        return "framing error";
    }
};

const boost::system::error_category& framing_error_category() noexcept {
    static const FramingErrorCategory kCategory;
    return kCategory;
}

error_code make_error(FramingError error) noexcept {
    return error_code(static_cast<int>(error), framing_error_category());
}

// Collects the head into our own types and hands body bytes to a staging
// string that the body reader empties.
class RequestParser final : public bhttp::basic_parser<true> {
  public:
    RequestParser() {
        header_limit(kHeadLimit);
        // The body readers enforce their own limits.
        body_limit(boost::none);
        headers.reserve(kUsualFields, kUsualFieldBytes);
    }

    std::string method;
    std::string target;
    Version version = Version::Http11;
    Headers headers;
    std::string body_bytes;

  private:
    void on_request_impl(bhttp::verb, beast::string_view method_text,
                         beast::string_view target_text, int version_number,
                         error_code& ec) override {
        if (target_text.size() > kMaxTarget) {
            ec = make_error(FramingError::TargetTooLong);
            return;
        }
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
        version = version_number == 10 ? Version::Http10 : Version::Http11;
    }

    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (headers.size() >= kMaxFields) {
            ec = make_error(FramingError::TooManyFields);
            return;
        }
        headers.append(std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        body_bytes.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                              error_code& ec) override {
        // A line that arrived whole is checked here; one still arriving, by the connection.
        if (extensions.size() > kChunkLineLimit) ec = make_error(FramingError::ChunkLineTooLong);
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        body_bytes.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(error_code&) override {}
};

// What the parser leaves unparsed in the middle of a body: the chunk-size line it waits to see end
// (after the line end of the chunk before it), or the last chunk's line and the trailers. Either
// waits whole in the read buffer, so a peer could fill memory with a line that never ends; the
// error once one has grown past its limit.
error_code overlong_framing(std::string_view pending) {
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    const auto line_end = pending.substr(0, kChunkLineLimit + 1).find('\n');
    if (line_end == std::string_view::npos) {
        return pending.size() > kChunkLineLimit ? make_error(FramingError::ChunkLineTooLong)
                                                : error_code();
    }
    return pending.size() - (line_end + 1) > kHeadLimit ? make_error(FramingError::TrailersTooLong)
                                                        : error_code();
}

// Whether a read error means the peer has gone (closed, reset, any I/O
// failure) rather than sent something unreadable.
bool is_peer_gone(const error_code& ec) {
    if (ec.category() == framing_error_category()) return false;
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    }
    return true;
}

bool asks_to_close(const Headers& headers) {
    for (const auto value : headers.get_all("connection")) {
        if (text::iequals(value, "close")) return true;
    }
    return false;
}

// Reports an exception that a catch-all stopped, unless the task it ended was cancelled:
// abandoned work may leave with any exception.
void report_unless_cancelled(const asio::cancellation_state& state, std::string_view where,
                             const std::exception_ptr& error) {
    if (state.cancelled() == asio::cancellation_type::none) {
        diag::report_exception(kLogTarget, where, error);
    }
}

// The next piece of a streamed body. A body that throws has failed: `threw` tells the writer,
// which must not end such a body as though it were complete.
asio::awaitable<std::optional<std::string>> pull(BodyStream& body, bool& threw) {
    std::exception_ptr error;
    try {
        co_return co_await body.next();
    } catch (...) {
        error = std::current_exception();
    }
    threw = true;
    report_unless_cancelled(co_await asio::this_coro::cancellation_state, "response body", error);
    co_return std::nullopt;
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(UnixStream stream, std::shared_ptr<const Router> router)
        : stream_(std::move(stream)), router_(std::move(router)) {
        // The watch takes what a peek found without waiting; every other read is asynchronous.
        error_code ignored;
        stream_.non_blocking(true, ignored);
    }

    asio::awaitable<void> run();

    // The task serving the connection is bound to this slot. Emitting it abandons the task
    // wherever it waits; the connection itself does when its peer goes away.
    asio::cancellation_slot abandon_slot() noexcept { return abandon_.slot(); }
    void abandon(asio::cancellation_type type) { abandon_.emit(type); }

    // The body of the request being handled, read as the handler asks.
    asio::awaitable<std::expected<std::string, BodyError>> read_body_chunk();
    // The same piece when the buffer already holds it, or the body has ended or failed; none
    // when it takes a read or the client's "100 Continue" first.
    std::optional<std::expected<std::string, BodyError>> try_read_body_chunk();
    std::optional<std::uint64_t> declared_length() const noexcept {
        if (!parser_) return std::nullopt;
        const auto length = parser_->content_length();
        if (!length) return std::nullopt;
        return *length;
    }

  private:
    // The watch on the peer, while a handler runs and while a streamed body waits for its next
    // piece: it learns of the peer's end, and abandons the task then. It waits with a one-byte
    // peek, so that no buffer is held for it however long a stream lasts, and only once the
    // request body is complete; what the peer sends ahead meanwhile goes into the buffer the
    // next request head is parsed from.
    void start_watch();
    void stop_watch();
    void wait_for_peer();
    void on_peer_ready(const error_code& ec);
    // Waits until the stopped watch's peek is back, so that what it learnt is known; only while
    // that peek is under way (watch_waiting_).
    asio::awaitable<void> watch_stopped();
    asio::awaitable<void> answer_head_error(const error_code& ec);
    asio::awaitable<bool> write_response(const Request& request, Response& response, bool keep);
    asio::awaitable<bool> write_stream(BodyStream& body, bool chunked);
    // Tries the write at once (io::write_now) unless the task was abandoned (`state`).
    template <class Buffers>
    bool write_now(const Buffers& buffers, std::size_t& sent,
                   const asio::cancellation_state& state);
    // What the socket did not take at once, written when it can take it: a coroutine of its
    // own, so that a write done at once makes no frame.
    template <class Buffers>
    asio::awaitable<bool> write_rest(Buffers buffers, std::size_t sent);
    error_code parse_buffered_body();
    void reserve_for_large_body();
    std::string take_body_piece();
    BodyError fail_body(std::string reason);
    void finish_body() {
        body_done_ = true;
        if (watching_ && !watch_waiting_) wait_for_peer();
    }
    asio::awaitable<void> close();

    UnixStream stream_;
    std::shared_ptr<const Router> router_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<RequestParser> parser_;
    // The buffer's size when the body's parser last asked for more bytes; kNoWait when it has
    // not asked since it last got some.
    static constexpr std::size_t kNoWait = std::numeric_limits<std::size_t>::max();
    std::size_t needs_more_at_ = kNoWait;
    asio::cancellation_signal abandon_;
    asio::cancellation_signal stop_watch_wait_;
    // The wait of watch_stopped(), resumed when the watch's peek ends.
    std::move_only_function<void()> on_watch_stopped_;
    char watch_peek_ = 0;
    bool watching_ = false;
    bool watch_waiting_ = false;  // a peek of the watch is under way
    bool body_done_ = false;
    bool expect_continue_ = false;  // the client waits for "100 Continue" before its body
    bool peer_gone_ = false;
    bool peer_ended_ = false;  // a read has seen the peer's end of stream (or an error)
    bool must_close_ = false;  // the body's framing broke: the stream is out of step
    std::optional<BodyError> body_error_;
    std::string write_buffer_;  // the head of the reply being written, and a stream's pieces
};

class ConnectionBody final : public BodySource {
  public:
    explicit ConnectionBody(Connection& connection) noexcept : connection_(connection) {}

    asio::awaitable<std::expected<std::string, BodyError>> read_chunk() override {
        return connection_.read_body_chunk();
    }
    std::optional<std::expected<std::string, BodyError>> try_read_chunk() override {
        return connection_.try_read_body_chunk();
    }
    std::optional<std::uint64_t> declared_length() const noexcept override {
        return connection_.declared_length();
    }

  private:
    Connection& connection_;
};

asio::awaitable<void> Connection::run() {
    for (;;) {
        parser_.emplace();
        needs_more_at_ = kNoWait;
        body_done_ = false;
        body_error_.reset();
        auto [read_ec, read_bytes] = co_await bhttp::async_read_header(
            stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
        // The parser applies its limit to the fields still unparsed at each step, so neither the
        // start line nor the lines of an earlier read count against it: check the whole head.
        if (!read_ec && read_bytes > kHeadLimit) read_ec = bhttp::error::header_limit;
        if (read_ec) {
            co_await answer_head_error(read_ec);
            break;
        }

        Request request =
            Request::make(std::move(parser_->method), std::move(parser_->target), parser_->version);
        request.headers = std::move(parser_->headers);
        request.body = RequestBody(std::make_unique<ConnectionBody>(*this));
        body_done_ = parser_->is_done();
        const auto expect = request.headers.get("expect");
        expect_continue_ = !body_done_ && request.version == Version::Http11 && expect &&
                           text::iequals(*expect, "100-continue");

        start_watch();
        // Awaited here rather than in a coroutine of its own: a frame fewer a request.
        std::optional<Response> response;
        std::exception_ptr error;
        try {
            response.emplace(co_await router_->handle(request));
        } catch (...) {
            error = std::current_exception();
        }
        // Abandoned (the peer went away) or failed: either way no reply.
        if (error) {
            report_unless_cancelled(co_await asio::this_coro::cancellation_state, "request handler",
                                    error);
        }
        stop_watch();
        if (peer_gone_) break;
        if (!response) break;  // the handler failed outright: drop the connection

        // A reply given before the body was read whole (a refusal, a 404) ends the
        // connection: what is left of the body never gets parsed as a request.
        const bool keep = body_done_ && parser_->keep_alive() && !must_close_ &&
                          !asks_to_close(response->headers);
        if (!co_await write_response(request, *response, keep) || !keep) break;
        // The peer has ended its side; no further request can be read whole. A stopped watch's
        // peek may still be on its way back with that end.
        if (watch_waiting_) co_await watch_stopped();
        if (peer_ended_) break;
        // One large head or body should not pin its buffer for the connection's life.
        if (buffer_.size() == 0 && buffer_.capacity() >= kLargeBodyRead) buffer_.shrink_to_fit();
    }
    co_await close();
}

void Connection::start_watch() {
    watching_ = true;
    if (body_done_ && !watch_waiting_) wait_for_peer();
}

void Connection::stop_watch() {
    watching_ = false;
    if (watch_waiting_) stop_watch_wait_.emit(asio::cancellation_type::terminal);
}

void Connection::wait_for_peer() {
    // Nothing more to learn from the socket: the watch waits to be stopped.
    if (peer_gone_ || must_close_ || buffer_.size() >= kReadAheadLimit) return;
    watch_waiting_ = true;
    stream_.async_receive(asio::buffer(&watch_peek_, 1), UnixStream::message_peek,
                          asio::bind_cancellation_slot(
                              stop_watch_wait_.slot(),
                              [self = shared_from_this()](const error_code& ec, std::size_t) {
                                  self->on_peer_ready(ec);
                              }));
}

void Connection::on_peer_ready(const error_code& ec) {
    watch_waiting_ = false;
    // The peer's end is kept even when the watch has stopped: Asio takes a read that found it
    // for the end of what the socket has, so the next read would wait for more that never comes.
    // Bytes a stopped watch found are left for the next read.
    if (ec && ec != asio::error::operation_aborted) peer_ended_ = true;
    if (on_watch_stopped_) {
        // The connection's task waits for this completion (the watch has stopped, so nothing is
        // left to do here): it goes on from this handler, as an awaited completion does from
        // its own, without a turn of the loop of its own.
        std::exchange(on_watch_stopped_, nullptr)();
        return;
    }
    if (!watching_) return;
    // Stopped and started again before the stopped peek came back: wait on.
    if (ec == asio::error::operation_aborted) return wait_for_peer();
    error_code read_ec = ec;
    if (!ec) {
        // Bytes sent ahead, which the peek found ready: taken without waiting.
        const std::size_t bytes = stream_.receive(buffer_.prepare(kWatchReadSize), 0, read_ec);
        buffer_.commit(bytes);
        if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) read_ec = {};
    }
    if (read_ec) {
        peer_ended_ = true;
        peer_gone_ = true;
        abandon_.emit(asio::cancellation_type::terminal);
        return;
    }
    wait_for_peer();
}

asio::awaitable<void> Connection::watch_stopped() {
    TREVALO_EXPECTS(watch_waiting_ && !watching_, "a wait for a watch that is not stopping");
    // Not a coroutine: the caller awaits the wait itself, which spares a frame a request. The peek
    // has been cancelled, so its completion is on its way: a stored handler waits for it, which
    // costs no timer (a timer alone in its loop's queue is a system call to arm). The watch has
    // stopped, so that completion starts no other peek: one wait is enough.
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto resume) {
            on_watch_stopped_ = [resume = std::move(resume)]() mutable { std::move(resume)(); };
        },
        asio::use_awaitable);
}

std::optional<std::expected<std::string, BodyError>> Connection::try_read_body_chunk() {
    if (body_error_) return std::unexpected(*body_error_);
    if (body_done_ || !parser_) return std::string();
    if (expect_continue_) return std::nullopt;
    reserve_for_large_body();
    if (const error_code refusal = parse_buffered_body()) {
        must_close_ = true;
        return std::unexpected(fail_body(refusal.message()));
    }
    if (parser_->body_bytes.empty() && !parser_->is_done()) return std::nullopt;
    return take_body_piece();
}

asio::awaitable<std::expected<std::string, BodyError>> Connection::read_body_chunk() {
    if (auto ready = try_read_body_chunk()) co_return std::move(*ready);
    if (expect_continue_) {
        expect_continue_ = false;
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            peer_gone_ = true;
            co_return std::unexpected(fail_body(ec.message()));
        }
    }
    reserve_for_large_body();
    // One read at a time, each parsed before the next, so that the framing is checked as it
    // grows (Beast's own read would go on reading until the parser is satisfied).
    for (;;) {
        if (const error_code refusal = parse_buffered_body()) {
            must_close_ = true;
            co_return std::unexpected(fail_body(refusal.message()));
        }
        if (!parser_->body_bytes.empty() || parser_->is_done()) break;
        const std::size_t room = beast::read_size(buffer_, kLargeBodyRead);
        if (room == 0) {  // unreachable while the framing limits hold: they are below the buffer's
            must_close_ = true;
            co_return std::unexpected(fail_body("request too large"));
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room),
                                                        asio::as_tuple(asio::use_awaitable));
        buffer_.commit(n);
        if (ec) {
            // The end of the stream or an I/O error: either way the body cannot be complete.
            peer_gone_ = true;
            co_return std::unexpected(fail_body("connection closed before the body was complete"));
        }
    }
    co_return take_body_piece();
}

// A large body is read 64 KiB at a time rather than in the head buffer's small reads; the run
// loop gives a buffer that large back once the reply is out.
void Connection::reserve_for_large_body() {
    if (const auto remaining = parser_->content_length_remaining();
        remaining && *remaining > kLargeBodyRead && buffer_.capacity() < kLargeBodyRead) {
        buffer_.reserve(buffer_.size() + kLargeBodyRead);
    }
}

// The piece the parser holds; the end of the body once it is complete.
std::string Connection::take_body_piece() {
    if (parser_->is_done()) finish_body();
    return std::exchange(parser_->body_bytes, std::string());
}

// Hands what the buffer holds to the parser, one piece of the body at a time as Beast's own read
// would; the error that refuses the body, if any.
error_code Connection::parse_buffered_body() {
    // A parser that asked for more must get more before it is asked again (Beast's chunk parser
    // asserts it): nothing has come since it asked while the buffer keeps that size.
    if (buffer_.size() == needs_more_at_) return {};
    // It has got more: what it leaves below may come to that size again without asking.
    needs_more_at_ = kNoWait;
    while (parser_->body_bytes.empty() && !parser_->is_done() && buffer_.size() > 0) {
        error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
            needs_more_at_ = buffer_.size();
            return overlong_framing(
                std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
        }
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

// Ends the body with `reason`: every later read gets it, and the handler's wait is over.
BodyError Connection::fail_body(std::string reason) {
    body_error_ = BodyError{std::move(reason)};
    parser_->body_bytes.clear();
    finish_body();
    return *body_error_;
}

asio::awaitable<void> Connection::answer_head_error(const error_code& ec) {
    // The peer closing (between requests or halfway through a head) and I/O
    // errors end the connection without a word.
    if (is_peer_gone(ec)) co_return;
    const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    if (received.starts_with(kHttp2Preface)) co_return;

    std::uint16_t status = 400;
    if (ec == bhttp::error::header_limit || ec == make_error(FramingError::TooManyFields)) {
        status = 431;
    } else if (ec == make_error(FramingError::TargetTooLong)) {
        status = 414;
    }
    bhttp::response<bhttp::empty_body> reply;
    reply.version(11);
    reply.result(static_cast<bhttp::status>(status));
    reply.set(bhttp::field::content_length, "0");
    reply.set(bhttp::field::connection, "close");
    reply.set(bhttp::field::date, http_date(std::chrono::system_clock::now()));
    co_await bhttp::async_write(stream_, reply, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Connection::close() {
    error_code ignored;
    // An abandoned task closes at once: it may wait for nothing more.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool abandoned = state.cancelled() != asio::cancellation_type::none;
    if (!abandoned && watch_waiting_) co_await watch_stopped();
    if (!abandoned && !peer_gone_ && !peer_ended_ && stream_.is_open()) {
        stream_.shutdown(UnixStream::shutdown_send, ignored);
        std::array<char, 16 * 1024> discard;
        for (std::size_t dropped = 0; dropped < kLingerLimit;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            dropped += n;
        }
    }
    stream_.close(ignored);
}

asio::awaitable<bool> Connection::write_response(const Request& request, Response& response,
                                                 bool keep) {
    const bool head_only = request.method == "HEAD";
    const bool stream = response.is_stream();
    HeadFraming framing{.version = request.version == Version::Http10 ? 10U : 11U};
    // HTTP/1.0 has no chunked encoding: a streamed body ends with the connection.
    if (stream && framing.version == 10 && !head_only) keep = false;
    framing.keep_alive = keep;
    // 1xx, 204 and 304 replies carry neither a body nor its length.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (stream) {
        if (framing.version == 11) framing.framing = Framing::Chunked;
    } else if (!bodiless) {
        framing.framing = Framing::Length;
        framing.content_length = response.bytes().size();
    }
    write_buffer_.clear();
    append_response_head(write_buffer_, response.status, response.headers, framing,
                         std::chrono::system_clock::now());

    if (!stream) {
        const bool with_body = framing.framing == Framing::Length && !head_only;
        const std::array<asio::const_buffer, 2> message = {
            asio::buffer(write_buffer_),
            with_body ? asio::buffer(response.bytes()) : asio::const_buffer()};
        const auto state = co_await asio::this_coro::cancellation_state;
        std::size_t sent = 0;
        if (write_now(message, sent, state)) co_return true;
        co_return co_await write_rest(message, sent);
    }
    if (head_only) {
        const auto state = co_await asio::this_coro::cancellation_state;
        std::size_t sent = 0;
        if (write_now(asio::buffer(write_buffer_), sent, state)) co_return true;
        co_return co_await write_rest(asio::buffer(write_buffer_), sent);
    }
    co_return co_await write_stream(*std::get<std::unique_ptr<BodyStream>>(response.body),
                                    framing.framing == Framing::Chunked);
}

// Frames `piece` for the body: a chunk of its own, or the bytes as they are.
void append_piece(std::string& out, std::string_view piece, bool chunked) {
    if (piece.empty()) return;
    if (!chunked) {
        out += piece;
        return;
    }
    std::array<char, 16> size;
    const auto end = std::to_chars(size.data(), size.data() + size.size(), piece.size(), 16).ptr;
    out.append(size.data(), end);
    out += "\r\n";
    out += piece;
    out += "\r\n";
}

// Sends the body after the head waiting in the write buffer, which goes out with the first
// pieces if they are ready at once, or alone if not, so that the client has the head before
// the body's first piece is made.
asio::awaitable<bool> Connection::write_stream(BodyStream& body, bool chunked) {
    bool threw = false;
    for (;;) {
        // What is ready goes out in one write, each piece still its own chunk: one system call
        // instead of one per piece, in one buffer, as a write takes only so many pieces.
        // Bounded, so that a fast source cannot grow the buffer without end.
        try {
            std::size_t gathered = 0;
            for (std::size_t tries = 0; tries < kGatherPieces && gathered < kGatherBytes; ++tries) {
                std::optional<std::string> more = body.try_next();
                if (!more) break;
                gathered += more->size();
                append_piece(write_buffer_, *more, chunked);
            }
        } catch (...) {
            diag::report_exception(kLogTarget, "response body", std::current_exception());
            co_return false;  // the body failed: end the transfer broken, as below
        }
        if (!write_buffer_.empty()) {
            const auto state = co_await asio::this_coro::cancellation_state;
            std::size_t sent = 0;
            if (!write_now(asio::buffer(write_buffer_), sent, state)) {
                const bool written = co_await write_rest(asio::buffer(write_buffer_), sent);
                if (!written) co_return false;
            }
            write_buffer_.clear();
            continue;
        }
        // A stream may wait long between pieces: neither buffer is kept meanwhile.
        write_buffer_ = std::string();
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        start_watch();
        std::optional<std::string> piece = co_await pull(body, threw);
        stop_watch();
        if (peer_gone_) co_return false;
        if (!piece) {
            // A failed body ends without its last chunk (or short of its length), and the
            // connection closes, so the client sees a broken transfer, not a complete one.
            if (threw || body.failed()) co_return false;
            break;
        }
        append_piece(write_buffer_, *piece, chunked);
    }
    if (!chunked) co_return true;
    const auto state = co_await asio::this_coro::cancellation_state;
    std::size_t sent = 0;
    if (write_now(asio::buffer(kLastChunk), sent, state)) co_return true;
    co_return co_await write_rest(asio::buffer(kLastChunk), sent);
}

template <class Buffers>
bool Connection::write_now(const Buffers& buffers, std::size_t& sent,
                           const asio::cancellation_state& state) {
    sent = 0;
    // An abandoned task's write goes the asynchronous way, which ends it as every wait of such a
    // task ends.
    if (state.cancelled() != asio::cancellation_type::none) return false;
    return io::write_now(stream_, buffers, sent);
}

template <class Buffers>
asio::awaitable<bool> Connection::write_rest(Buffers buffers, std::size_t sent) {
    auto [ec, n] = co_await asio::async_write(stream_, io::unsent(buffers, sent), kUseTuple);
    co_return !ec;
}

// Serves a connection on the calling task's executor, whose loop one thread runs, so that the
// handler, the watch on the peer and a streamed body's helpers never run at the same time. The
// task is bound to the connection's abandon slot.
asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection,
                                      std::shared_ptr<ConnectionSet::Ticket> ticket) {
    std::exception_ptr error;
    try {
        co_await connection->run();
    } catch (...) {
        // Whatever ends a connection (a cancellation included) ends only that connection.
        error = std::current_exception();
    }
    if (error) {
        report_unless_cancelled(co_await asio::this_coro::cancellation_state, "connection", error);
    }
    if (ticket) {
        ticket->slot().clear();
        ticket->finish();
    }
}

}  // namespace

asio::awaitable<void> serve_connection(UnixStream stream, std::shared_ptr<const Router> router) {
    const asio::any_io_executor loop = stream.get_executor();
    auto connection = std::make_shared<Connection>(std::move(stream), std::move(router));
    const auto slot = connection->abandon_slot();
    co_await asio::co_spawn(loop, connection_task(std::move(connection), nullptr),
                            asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

void spawn_connection(const asio::any_io_executor& executor, UnixStream stream,
                      std::shared_ptr<const Router> router,
                      const std::shared_ptr<ConnectionSet>& connections) {
    auto connection = std::make_shared<Connection>(std::move(stream), std::move(router));
    const auto slot = connection->abandon_slot();
    if (!connections) {
        asio::co_spawn(executor, connection_task(std::move(connection), nullptr),
                       asio::bind_cancellation_slot(slot, asio::detached));
        return;
    }
    auto ticket = ConnectionSet::join(connections, executor);
    if (!ticket) return;  // shutting down: the stream closes here
    // The set's close reaches the task through the connection's own signal, which the
    // connection also emits when its peer goes away. Spawned straight onto the executor the set
    // cancels on: Asio hands a cancellation across executors by a deferred call that may outlive
    // the operation it was meant for.
    ticket->slot().assign(
        [connection](asio::cancellation_type type) { connection->abandon(type); });
    asio::co_spawn(executor, connection_task(connection, ticket),
                   asio::bind_cancellation_slot(slot, asio::detached));
    ticket->arm();
}

}  // namespace trevalo::http
