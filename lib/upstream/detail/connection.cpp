#include "upstream/detail/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "check/expects.hpp"
#include "io/write_now.hpp"
#include "upstream/detail/running_here.hpp"

namespace trevalo::upstream::detail {
namespace {

// A TLS record's plaintext fits, so one read takes one record.
constexpr std::size_t kReadChunk = 16 * 1024;
// A whole TLS record with its header and tag.
constexpr std::size_t kTlsReadChunk = 16 * 1024 + 512;
// The read that awaits an answer over TLS takes this much: a usual answer's first records, while a
// request that waits long for its answer holds little.
constexpr std::size_t kTlsAnswerRead = 4 * 1024;
// Plaintext encrypted and sent at a time.
constexpr std::size_t kTlsWritePiece = 64 * 1024;

// Checked builds only: the connection whose unconsumed bytes lie in this thread's read buffer,
// so that a read on this thread that would overwrite them fails its precondition instead.
thread_local const Connection* connection_in_thread_buffer = nullptr;

// Notes whether `connection` has unconsumed bytes in this thread's read buffer; checked builds
// only.
void track_thread_buffer(const Connection* connection, bool holds_bytes_there) {
    if constexpr (check::kEnabled) {
        if (holds_bytes_there) {
            connection_in_thread_buffer = connection;
        } else if (connection_in_thread_buffer == connection) {
            connection_in_thread_buffer = nullptr;
        }
    }
}

}  // namespace

Connection::Connection(tcp::socket socket, std::string route_key)
    : socket_(std::move(socket)), route_key_(std::move(route_key)) {}

Connection::~Connection() {
    if (detached_ >= 0) ::close(detached_);
    track_thread_buffer(this, false);
}

int Connection::descriptor() {
    return socket_ ? socket_->native_handle() : detached_;
}

asio::execution_context* Connection::loop() {
    if (!socket_) return nullptr;
    return &asio::query(socket_->get_executor(), asio::execution::context);
}

void Connection::detach() {
    TREVALO_EXPECTS(!operations_.busy() && begin_ == end_,
                    "a connection detached while busy or holding unconsumed bytes");
    if (!socket_) return;
    error_code ec;
    // What attach() gives the new socket; asked only when the connection moves.
    const auto local = socket_->local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
    const int fd = socket_->release(ec);
    // The socket object belongs to its loop's reactor: it goes now, while that loop exists.
    socket_.reset();
    if (!ec) detached_ = fd;
}

error_code Connection::attach(const asio::any_io_executor& io) {
    if (socket_) return {};
    if (detached_ < 0) return asio::error::bad_descriptor;
    tcp::socket socket(io);
    error_code ec;
    socket.assign(protocol_, detached_, ec);
    if (ec) {
        ::close(detached_);
        detached_ = -1;
        return ec;
    }
    detached_ = -1;
    // Reads are tried at once and only then awaited (see read_more).
    socket.non_blocking(true, ec);
    socket_.emplace(std::move(socket));
    return ec;
}

asio::awaitable<error_code> Connection::start_tls(TlsSession session, std::string& detail) {
    TREVALO_EXPECTS(socket_ && running_its_loop(socket_->get_executor()),
                    "connection I/O while detached or off the event loop of its socket");
    const auto turn = operations_.take("connection I/O while another operation was under way");
    tls_.emplace(std::move(session));
    for (;;) {
        const TlsSession::Progress progress = tls_->handshake();
        if (const error_code sent = co_await flush_tls()) {
            detail = "TLS handshake failed: " + sent.message();
            co_return sent;
        }
        if (progress == TlsSession::Progress::Done) break;
        if (progress != TlsSession::Progress::NeedInput) {
            detail = tls_->failure();
            co_return make_error_code(boost::system::errc::protocol_error);
        }
        if (const error_code received = co_await receive_tls_input()) {
            detail = "TLS handshake failed: " + received.message();
            co_return received;
        }
    }
    tls_->keep_unread();
    co_return error_code();
}

void Connection::sent_tls_output() {
    std::string& outgoing = tls_->outgoing();
    outgoing.clear();
    // A large request body leaves no buffer of its size behind on a pooled connection.
    if (outgoing.capacity() > kReadChunk) std::string().swap(outgoing);
}

bool Connection::send_tls_now() {
    std::string& outgoing = tls_->outgoing();
    std::size_t sent = 0;
    if (io::write_now(*socket_, asio::buffer(outgoing), sent)) {
        sent_tls_output();
        return true;
    }
    outgoing.erase(0, sent);
    return false;
}

asio::awaitable<error_code> Connection::flush_tls() {
    std::string& outgoing = tls_->outgoing();
    if (outgoing.empty()) co_return error_code();
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(outgoing), kAsTuple);
    sent_tls_output();
    co_return ec;
}

error_code Connection::tls_read_outcome(error_code ec) {
    // The session decides whether the peer's close ends the answer or breaks it.
    if (ec == asio::error::eof) {
        tls_->input_ended();
        return {};
    }
    return ec;
}

asio::awaitable<error_code> Connection::receive_tls_input() {
    thread_local const std::unique_ptr<char[]> kScratch =
        std::make_unique_for_overwrite<char[]>(kTlsReadChunk);
    for (;;) {
        error_code ec;
        const std::size_t n = socket_->receive(asio::buffer(kScratch.get(), kTlsReadChunk), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            tls_->release_buffers();
            ec = std::get<0>(co_await wait_readable());
            if (!ec) continue;
        }
        if (ec) co_return tls_read_outcome(ec);
        tls_->feed(kScratch.get(), n);
        co_return error_code();
    }
}

asio::awaitable<Connection::Written> Connection::write(std::string_view first,
                                                       std::string_view second) {
    TREVALO_EXPECTS(socket_ && running_its_loop(socket_->get_executor()),
                    "connection I/O while detached or off the event loop of its socket");
    const auto turn = operations_.take("connection I/O while another operation was under way");
    if (!tls_) {
        const std::array buffers{asio::const_buffer(first.data(), first.size()),
                                 asio::const_buffer(second.data(), second.size())};
        auto [ec, n] = co_await asio::async_write(*socket_, buffers, kAsTuple);
        answer_awaited_ = !ec;
        co_return Written{ec, n};
    }
    // An abandoned request sends nothing more: its writes go the asynchronous way, which ends
    // them as every wait of an abandoned task ends.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool at_once = state.cancelled() == asio::cancellation_type::none;
    std::size_t sent = 0;
    for (std::string_view part : {first, second}) {
        // Encrypted a piece at a time, so a large body is never held twice.
        while (!part.empty()) {
            const std::string_view piece = part.substr(0, kTlsWritePiece);
            if (tls_->encrypt(piece) != TlsSession::Progress::Done) {
                co_return Written{make_error_code(boost::system::errc::protocol_error), sent};
            }
            if (!at_once || !send_tls_now()) {
                const error_code ec = co_await flush_tls();
                if (ec) co_return Written{ec, sent};
            }
            sent += piece.size();
            part.remove_prefix(piece.size());
        }
    }
    answer_awaited_ = true;
    co_return Written{error_code(), sent};
}

void Connection::keep_buffered(std::size_t room) {
    const std::size_t held = end_ - begin_;
    if (data_ == owned_.get() && owned_capacity_ - end_ >= room) return;
    const std::size_t capacity = held + room;
    auto kept = std::make_unique_for_overwrite<char[]>(capacity);
    if (held > 0) std::memcpy(kept.get(), data_ + begin_, held);
    owned_ = std::move(kept);
    owned_capacity_ = capacity;
    data_ = owned_.get();
    begin_ = 0;
    end_ = held;
    track_thread_buffer(this, begin_ != end_ && data_ != owned_.get());
}

char* Connection::room_for_read() {
    thread_local const std::unique_ptr<char[]> kScratch =
        std::make_unique_for_overwrite<char[]>(kReadChunk);
    if (begin_ == end_) {
        TREVALO_EXPECTS(connection_in_thread_buffer == nullptr,
                        "a read on a thread whose buffer holds another connection's unconsumed "
                        "bytes (consume() was not called in time)");
        data_ = kScratch.get();
        begin_ = end_ = 0;
        return kScratch.get();
    }
    // New bytes go after the unconsumed ones, in a buffer of the connection's own.
    keep_buffered(kReadChunk);
    return owned_.get() + end_;
}

asio::awaitable<error_code> Connection::read_more(std::size_t most) {
    TREVALO_EXPECTS(socket_ && running_its_loop(socket_->get_executor()),
                    "connection I/O while detached or off the event loop of its socket");
    const auto turn = operations_.take("connection I/O while another operation was under way");
    const std::size_t chunk = std::clamp<std::size_t>(most, 1, kReadChunk);
    for (;;) {
        if (tls_ && tls_->has_input()) {
            char* room = room_for_read();
            std::size_t n = 0;
            const TlsSession::Progress progress = tls_->decrypt(room, chunk, n);
            if (progress == TlsSession::Progress::Done) {
                end_ += n;
                track_thread_buffer(this, begin_ != end_ && data_ != owned_.get());
                tls_->keep_unread();
                co_return error_code();
            }
            if (progress == TlsSession::Progress::Closed) co_return asio::error::eof;
            if (progress == TlsSession::Progress::Failed) {
                co_return make_error_code(boost::system::errc::protocol_error);
            }
        }
        if (tls_) {
            // TLS 1.3 may have something to say first (a key update's answer); seldom, so the
            // flush's frame is made only then.
            if (!tls_->outgoing().empty()) {
                if (const error_code ec = co_await flush_tls()) co_return ec;
            }
            if (std::exchange(answer_awaited_, false) && !tls_->has_input()) {
                // Read into the session's own buffer as the answer arrives: one call where a wait
                // and a read into the thread's buffer would be two. Awaited here rather than in
                // receive_tls_input, which would cost a frame a request.
                char* const room = tls_->input_room(kTlsAnswerRead);
                auto [ec, n] =
                    co_await socket_->async_receive(asio::buffer(room, kTlsAnswerRead), kAsTuple);
                tls_->received(ec ? 0 : n);
                if (const error_code failed = tls_read_outcome(ec)) co_return failed;
                continue;
            }
            if (const error_code ec = co_await receive_tls_input()) co_return ec;
            continue;
        }
        if (std::exchange(answer_awaited_, false)) {
            const error_code waited = std::get<0>(co_await wait_readable());
            if (waited) co_return waited;
        }
        char* room = room_for_read();
        error_code ec;
        const std::size_t n = socket_->receive(asio::buffer(room, chunk), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            const error_code waited = std::get<0>(co_await wait_readable());
            if (waited) co_return waited;
            continue;
        }
        if (ec) co_return ec;
        if (n == 0) co_return asio::error::eof;
        end_ += n;
        track_thread_buffer(this, begin_ != end_ && data_ != owned_.get());
        co_return error_code();
    }
}

void Connection::consume(std::size_t count) {
    begin_ += std::min(count, end_ - begin_);
    if (begin_ == end_) {
        // Nothing held while the connection waits for its next bytes.
        begin_ = end_ = 0;
        data_ = nullptr;
        owned_.reset();
        owned_capacity_ = 0;
        track_thread_buffer(this, begin_ != end_ && data_ != owned_.get());
        return;
    }
    // What is left may lie in the thread's buffer, which the next read on this thread reuses.
    keep_buffered(0);
}

void Connection::cancel() {
    error_code ignored;
    if (socket_) socket_->cancel(ignored);
}

bool Connection::idle_and_open() {
    const int fd = descriptor();
    if (fd < 0 || begin_ != end_ || (tls_ && !tls_->idle())) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace trevalo::upstream::detail
