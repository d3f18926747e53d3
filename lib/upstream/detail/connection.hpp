#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "check/one_at_a_time.hpp"
#include "upstream/detail/tls_session.hpp"

namespace trevalo::upstream::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The completion token of the upstream engine's awaits: errors come back as values.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One open connection to an upstream server or proxy, plain or with TLS over it, as the dialer
// made it. Not thread-safe: one request uses it at a time, on the event loop its socket is on.
// The bytes read and not yet consumed are in buffered(); a connection that waits for more holds no
// buffer (reads land in a buffer of the thread, and only what the caller leaves unconsumed is
// copied into one of the connection's own).
//
// An idle connection can move to another event loop: detach() releases the descriptor from its
// socket, attach() gives it a socket of the new loop. The TLS session does no I/O of its own, so
// it moves with the descriptor unchanged.
class Connection {
  public:
    // `socket` is connected; `route_key` names where it leads (see ConnectionPool).
    Connection(tcp::socket socket, std::string route_key);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    const std::string& route_key() const { return route_key_; }

    // Runs the handshake of `session` (a client session that checks the server's name); every
    // byte is encrypted from then on. On failure, `detail` says why (the certificate check's
    // verdict when that is the cause).
    asio::awaitable<error_code> start_tls(TlsSession session, std::string& detail);

    struct Written {
        error_code ec;
        std::size_t bytes = 0;  // how much went out before the error
    };
    asio::awaitable<Written> write(std::string_view first, std::string_view second = {});

    // Waits for bytes and adds what arrived (at most `most`, and at most 16 KiB) to buffered().
    // The end of the stream is asio::error::eof.
    asio::awaitable<error_code> read_more(std::size_t most = std::size_t(-1));

    // The bytes read and not yet consumed. After read_more they may lie in the thread's buffer:
    // call consume() (with 0 if nothing was used) before anything else runs on this thread.
    std::string_view buffered() const { return {data_ + begin_, end_ - begin_}; }
    void consume(std::size_t count);

    // Ends every operation in progress with operation_aborted; the connection is not reused.
    void cancel();

    // Whether an idle connection can still carry a request: the peer has not closed it and sent
    // nothing unasked, and no byte is held back. Costs one system call and never blocks; works
    // detached too.
    bool idle_and_open();

    // The event loop the socket is on; null while detached.
    asio::execution_context* loop();

    // Releases the descriptor from the socket, which goes with its loop's reactor registration:
    // the connection then belongs to no loop. Only while idle (no operation in progress, nothing
    // buffered) and while that loop still exists; it need not run on the loop's thread.
    void detach();
    // Assigns the detached descriptor to a socket of `io`'s loop. On failure the descriptor is
    // closed and the connection is useless.
    error_code attach(const asio::any_io_executor& io);

    std::chrono::steady_clock::time_point idle_since{};

  private:
    // Where the next bytes go: after what is still buffered, or into the thread's buffer.
    char* room_for_read();
    // Moves the unconsumed bytes into owned_ with `room` free after them.
    void keep_buffered(std::size_t room);
    // Waits for bytes (or the peer's end) with a one-byte peek, Asio's race-free way to wait
    // without a buffer to read into. The operation itself, not a coroutine around it: no frame.
    asio::awaitable<std::tuple<error_code, std::size_t>> wait_readable() {
        return socket_->async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                                      kAsTuple);
    }
    // Sends the session's ciphertext: at once when the socket takes all of it (true), else
    // what it takes, leaving the rest for flush_tls(), which waits until it is sent.
    bool send_tls_now();
    asio::awaitable<error_code> flush_tls();
    // Empties the ciphertext buffer once it went out.
    void sent_tls_output();
    // Feeds the session what the socket holds, waiting for it when there is nothing yet.
    asio::awaitable<error_code> receive_tls_input();
    // What a read's error means to the TLS session: the peer's close is the session's to judge.
    error_code tls_read_outcome(error_code ec);
    int descriptor();

    std::optional<tcp::socket> socket_;  // empty while detached
    int detached_ = -1;                  // the descriptor while detached
    tcp protocol_ = tcp::v4();           // the socket's, kept while detached
    std::optional<TlsSession> tls_;
    std::string route_key_;
    // buffered() is data_[begin_, end_): the thread's buffer right after a read, else owned_.
    const char* data_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unique_ptr<char[]> owned_;
    std::size_t owned_capacity_ = 0;
    char peeked_ = 0;
    // A request went out and nothing has been read since: its answer cannot be there yet, so
    // the next read waits before it tries.
    bool answer_awaited_ = false;
    [[no_unique_address]] check::OneAtATime operations_;  // start_tls, write and read_more
};

}  // namespace trevalo::upstream::detail
