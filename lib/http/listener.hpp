#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "http/router.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

using UnixListener = asio::local::stream_protocol::acceptor;
using UnixStream = asio::local::stream_protocol::socket;

// A listening Unix stream socket bound at `path`: non-blocking,
// close-on-exec, with the largest backlog the system allows. What stands at
// `path` beforehand is the caller's business.
std::expected<UnixListener, std::error_code> bind_unix_listener(
    const asio::any_io_executor& executor, const std::string& path);

// The connections being served by the accept loops that share this set, so
// that a server shutting down can end them and know when their tasks are
// gone: no coroutine frame may outlive the event loop that runs it.
class ConnectionSet {
  public:
    // Cancels every connection task of the set, and every one that joins
    // later: each stops at its next suspension point without a reply (a
    // handler waiting upstream stops waiting). Callable from any thread.
    void close_all();

    // Blocks the calling thread, which must not be one that runs the
    // connections, until no task of the set is left or `timeout` has passed.
    // Whether none is left.
    bool wait_until_empty(std::chrono::steady_clock::duration timeout);

    std::size_t size() const;

    // A connection task's membership; leaving the set when destroyed.
    class Ticket;

    // For accept loops: a new member that runs on `executor` (a strand), or
    // null once the set is closed. Bind the task to `slot()` of the ticket,
    // then call arm(), which delivers a close that came meanwhile.
    static std::shared_ptr<Ticket> join(const std::shared_ptr<ConnectionSet>& set,
                                        asio::any_io_executor executor);

  private:
    struct Member {
        asio::any_io_executor executor;
        asio::cancellation_signal signal;  // emitted on `executor` only
        bool armed = false;                // under the set's mutex
        bool finished = false;             // on `executor` only
    };

    void cancel(const std::shared_ptr<Member>& member);  // with mutex_ held
    void leave(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::map<std::uint64_t, std::shared_ptr<Member>> members_;
    std::uint64_t next_id_ = 0;
    bool closed_ = false;

    friend class Ticket;
};

class ConnectionSet::Ticket {
  public:
    Ticket(std::shared_ptr<ConnectionSet> set, std::uint64_t id, std::shared_ptr<Member> member)
        : set_(std::move(set)), id_(id), member_(std::move(member)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { set_->leave(id_); }

    asio::cancellation_slot slot() { return member_->signal.slot(); }
    void arm();
    // Called by the task, on its executor, as its last step: no cancellation
    // reaches it from then on.
    void finish();

  private:
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_;
    std::shared_ptr<Member> member_;
};

struct AcceptOptions {
    // Pause after a transient accept failure (out of descriptors or memory,
    // a connection aborted before it was taken) before accepting again.
    std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(100);
    // When set, every connection task joins it (see ConnectionSet).
    std::shared_ptr<ConnectionSet> connections;
    // When set, the executor each accepted connection runs on (its event loop); otherwise the
    // listener's.
    std::function<asio::any_io_executor()> connection_executor;
    // Each of those executors is run by one thread, so a connection's steps cannot overlap
    // without a strand of their own, and none is made.
    bool single_threaded_loops = false;
};

// Accepts connections on `listener` and serves each in a task of its own
// through `router`, without waiting for it, on a new strand of the
// listener's executor (the loop itself may run on a strand: cancel it only
// there, since a cancellation emitted on another thread races with the
// running loop). Accepted sockets are
// non-blocking and close-on-exec. Transient failures are logged and retried
// after a pause; any other failure ends the loop, and that error is the only
// result. The listener closes when the loop ends.
asio::awaitable<std::error_code> accept_loop(UnixListener listener,
                                             std::shared_ptr<const Router> router,
                                             AcceptOptions options = {});

// Serves HTTP/1.x on one connection until it ends (peer closed, a reply that
// does not keep the connection, a protocol or I/O error); the outcome is
// dropped. Requests are handled one after another; a request whose peer
// closes or resets while its handler runs is abandoned and gets no reply.
asio::awaitable<void> serve_connection(UnixStream stream, std::shared_ptr<const Router> router);

// Starts serving `stream` in a task of its own on a new strand of `executor`
// (on `executor` itself when `needs_strand` is false: one thread runs it),
// without waiting for it, as accept_loop does. With `connections`, the task
// joins that set (and is dropped at once when the set is closed).
void spawn_connection(const asio::any_io_executor& executor, UnixStream stream,
                      std::shared_ptr<const Router> router,
                      const std::shared_ptr<ConnectionSet>& connections = nullptr,
                      bool needs_strand = true);

}  // namespace trevalo::http
