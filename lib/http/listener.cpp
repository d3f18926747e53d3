/*
 * Opens a listening Unix socket and turns the connections it accepts into tasks of their own. The
 * loop accepts until no connection is pending, then waits for the listener to become readable.
 * Transient accept failures are retried after a pause, while others end the loop with their error.
 * Each raw descriptor has an owner that closes it on early exits, until an Asio object has taken
 * it over.
 */
#include "http/listener.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "diag/log.hpp"
#include "http/connection.hpp"
#include "http/log_target.hpp"

namespace trevalo::http {

namespace {

// Call this straight after the failed call, before another one can change errno.
std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

// Failures that say nothing about the listener itself: the next accept may
// well succeed once descriptors or memory are free again.
bool is_transient(int error) noexcept {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
            return true;
        // Any other error, such as EBADF, would come back on each retry, so it ends the accept
        // loop.
        default:
            return false;
    }
}

// Owns a descriptor until it is handed over.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Leaves -1 behind, which the destructor skips.
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::expected<UnixListener, std::error_code> bind_unix_listener(
    const asio::any_io_executor& executor, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills the whole field is refused too, which leaves room for a final zero byte
    // from the zeroed struct: a field of 108 bytes takes a path of at most 107.
    if (path.size() >= sizeof(address.sun_path)) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(last_error());
    // Fails if the path already exists, even as a leftover socket file, since nothing here unlinks
    // it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::unexpected(last_error());
    }
    // A negative backlog is clamped to the system's maximum.
    if (::listen(fd.get(), -1) != 0) return std::unexpected(last_error());

    UnixListener listener(executor);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return std::unexpected(std::error_code(ec));
    // Only now does the listener own the descriptor. Releasing it before the assignment succeeded
    // would leak it on failure; not releasing it would close it twice.
    fd.release();
    return listener;
}

asio::awaitable<std::error_code> accept_loop(UnixListener listener,
                                             std::shared_ptr<const Router> router,
                                             AcceptOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    // accept4 is called on the native handle, so a blocking listener would stall the whole event
    // loop.
    listener.non_blocking(true, ec);
    if (ec) co_return std::error_code(ec);
    asio::steady_timer pause(executor);
    for (;;) {
        // accept4 rather than Asio's accept: the socket is close-on-exec from
        // its first moment, so a child started meanwhile cannot inherit it.
        Fd fd(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            // Saved at once, as later calls may overwrite errno.
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                auto [wait_ec] = co_await listener.async_wait(UnixListener::wait_read,
                                                              asio::as_tuple(asio::use_awaitable));
                if (wait_ec) co_return std::error_code(wait_ec);
                // Readiness is only a hint, because the peer may be gone by now, so accept4 is
                // tried again.
                continue;
            }
            const std::error_code failure(error, std::system_category());
            if (!is_transient(error)) co_return failure;
            TREVALO_LOG_WARN(kLogTarget, "Failed to accept a connection, retrying: {}",
                             failure.message());
            // With descriptors exhausted the connection stays queued and the listener stays
            // readable, so retrying without a pause would spin.
            pause.expires_after(options.retry_delay);
            auto [pause_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (pause_ec) co_return std::error_code(pause_ec);
            continue;
        }
        // Asked anew for each accepted connection, so connections can be spread over several
        // loops; without the option they run on the listener's executor.
        const asio::any_io_executor loop =
            options.connection_executor ? options.connection_executor() : listener.get_executor();
        UnixStream stream(loop);
        stream.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) {
            // The descriptor could not join the event loop (out of memory):
            // drop this connection, keep the listener.
            TREVALO_LOG_WARN(kLogTarget, "Failed to set up an accepted connection: {}",
                             ec.message());
            // Leaving the iteration destroys `fd`, which closes the socket.
            continue;
        }
        fd.release();
        // The stream was built on `loop`, the same executor its task is started on, as serving
        // requires.
        spawn_connection(loop, std::move(stream), router, options.connections);
    }
}

}  // namespace trevalo::http
