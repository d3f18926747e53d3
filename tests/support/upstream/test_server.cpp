/*
 * Runs an HTTP/1.1 server, plain or over TLS, and a tunnelling proxy on loopback ports, each on an
 * io_context driven by one background thread. A server connection passes from the accept loop
 * through an optional handshake into a loop that reads a head and a body, records the request and
 * hands it to the test's handler until that returns false. Test threads read the records while the
 * loop thread adds to them, so both sides take the state's mutex. Notice blocks a thread and Gate
 * suspends a coroutine until another party lets them go on.
 */
#include "support/upstream/test_server.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <string>

namespace trevalo::upstream::testing {
namespace {

using asio::use_awaitable;
using boost::system::error_code;

// Keeps the descriptor out of programs that a test executes; a copy inherited there would hold the
// connection open after it is closed here.
void set_cloexec(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Compares without regard to case, as HTTP field names require. The size check comes first because
// std::equal() is given no end for `b`.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

class PlainConnection final : public Connection {
  public:
    explicit PlainConnection(tcp::socket socket) : socket_(std::move(socket)) {}

    // An error and the end of the stream both give 0, which read_head() and read_body() take as
    // the end of the connection.
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        error_code ec;
        const std::size_t n =
            co_await socket_.async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
        co_return ec ? 0 : n;
    }
    asio::awaitable<bool> write(std::string_view bytes) override {
        error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes),
                                   asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }
    tcp::socket& socket() override { return socket_; }

  private:
    tcp::socket socket_;
};

class TlsConnection final : public Connection {
  public:
    TlsConnection(tcp::socket socket, asio::ssl::context& context)
        : stream_(std::move(socket), context) {}

    // Must succeed before the first read_some() or write(), which need the session it sets up.
    asio::awaitable<bool> handshake() {
        error_code ec;
        co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                         asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }
    // A peer that drops the TCP connection without a TLS closing message also reads as 0, just
    // like an orderly close.
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        error_code ec;
        const std::size_t n =
            co_await stream_.async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
        co_return ec ? 0 : n;
    }
    asio::awaitable<bool> write(std::string_view bytes) override {
        error_code ec;
        co_await asio::async_write(stream_, asio::buffer(bytes),
                                   asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }
    // The TCP socket beneath the TLS layer: bytes written to it directly go out unencrypted.
    tcp::socket& socket() override { return stream_.next_layer(); }

  private:
    asio::ssl::stream<tcp::socket> stream_;
};

// Reads one request head; false at the end of the stream.
asio::awaitable<bool> read_head(Connection& connection, std::string& buffer, std::string& head) {
    char chunk[16 * 1024];
    std::size_t end = 0;
    // The buffer is searched before any read, because the previous request's last read may already
    // have brought in this whole head.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = co_await connection.read_some(asio::buffer(chunk));
        if (n == 0) co_return false;
        buffer.append(chunk, n);
    }
    head = buffer.substr(0, end);
    // What follows the blank line stays for the body or the next request. With "GET /
    // HTTP/1.1\r\nA: b\r\n\r\nxy", end is 20, the head gets 20 characters, 24 are erased and "xy"
    // remains.
    buffer.erase(0, end + 4);
    co_return true;
}

// Only fills the buffer to at least `length` bytes and leaves them there, since the last read may
// run into the next request; serve() cuts the body off. A length of 0 succeeds without reading.
asio::awaitable<bool> read_body(Connection& connection, std::string& buffer, std::size_t length) {
    char chunk[16 * 1024];
    while (buffer.size() < length) {
        const std::size_t n = co_await connection.read_some(asio::buffer(chunk));
        if (n == 0) co_return false;
        buffer.append(chunk, n);
    }
    co_return true;
}

tcp::acceptor make_acceptor(asio::io_context& ioc) {
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client that
    // connects before the accept loop runs waits in the queue.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_cloexec(acceptor.native_handle());
    return acceptor;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The first field of that name wins; count() tells whether it was repeated.
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const auto& field) { return same_name(field.first, name); });
}

// Takes a head as read_head() leaves it, without the closing blank line. For "GET /a HTTP/1.1" the
// spaces are at 3 and 6, so the target is the 2 characters from position 4, "/a".
RecordedRequest parse_head(std::string_view head) {
    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // On the last line line_end is npos; the huge length is cut to what is left, and the loop
        // then ends.
        const std::string_view line = head.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

// `body` is copied only once the coroutine runs, so the view must still be valid when the result
// is awaited. Content-Length is computed here and should not be among `headers`. It marks where
// the answer ends, so the connection can carry another request.
asio::awaitable<bool> Exchange::respond(int status, std::string_view body,
                                        std::vector<std::pair<std::string, std::string>> headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer += body;
    co_return co_await write(answer);
}

struct TestServer::State {
    asio::io_context ioc;  // first member: destroyed last, after everything that uses it
    tcp::acceptor acceptor{make_acceptor(ioc)};
    std::optional<asio::ssl::context> tls;
    Handler handler;

    // Guards the records below it. The handler and the TLS context need no lock, because they are
    // set before the loop thread starts.
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::vector<std::uint16_t> peer_ports;
    std::string alpn_offered;

    asio::awaitable<void> serve(std::unique_ptr<Connection> connection, std::size_t index) {
        // Lives as long as the connection, so bytes read beyond one request carry over to the
        // next.
        std::string buffer;
        std::string head;
        while (co_await read_head(*connection, buffer, head)) {
            RecordedRequest request = parse_head(head);
            // Stays 0 when the field is absent or does not begin with a number, and the request
            // then has an empty body.
            std::size_t length = 0;
            if (auto value = request.header("Content-Length")) {
                std::from_chars(value->data(), value->data() + value->size(), length);
            }
            if (!co_await read_body(*connection, buffer, length)) co_return;
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                // The record is made before the handler runs, so a test woken by the handler finds
                // the request in it. The lock ends with this block and must not be held across a
                // co_await, where the coroutine may stay suspended for long.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            Exchange exchange{std::move(request), *connection, index};
            // Returning destroys the connection and so closes its socket; the exchange refers to
            // that connection and must not be used after this.
            if (!co_await handler(exchange)) co_return;
        }
    }

    // The handshake runs in the connection's own coroutine, so a client that stalls in it does not
    // keep accept_loop() from taking others.
    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t index) {
        auto connection = std::make_unique<TlsConnection>(std::move(socket), *tls);
        if (!co_await connection->handshake()) co_return;
        co_await serve(std::move(connection), index);
    }

    asio::awaitable<void> accept_loop() {
        for (std::size_t index = 0;; ++index) {
            tcp::socket socket(ioc);
            error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            set_cloexec(socket.native_handle());
            {
                std::lock_guard lock(mutex);
                // Noted before any handshake, so connections() also counts a client whose
                // handshake then fails.
                peer_ports.push_back(socket.remote_endpoint().port());
            }
            if (tls) {
                asio::co_spawn(ioc, serve_tls(std::move(socket), index), asio::detached);
            } else {
                asio::co_spawn(ioc,
                               serve(std::make_unique<PlainConnection>(std::move(socket)), index),
                               asio::detached);
            }
        }
    }

    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                           const unsigned char* in, unsigned int in_length, void* arg) {
        auto& self = *static_cast<State*>(arg);
        std::string offered;
        // Each protocol name follows a byte with its length. For 2 "h2" 8 "http/1.1", i goes 0, 3,
        // 12, which is the end, and the result is "h2,http/1.1".
        for (unsigned i = 0; i < in_length; i += 1 + in[i]) {
            if (!offered.empty()) offered += ',';
            offered.append(reinterpret_cast<const char*>(in + i + 1), in[i]);
        }
        {
            std::lock_guard lock(self.mutex);
            self.alpn_offered = offered;
        }
        // Static because `out` may point into it after the callback returns. The size passed below
        // leaves out the terminating null, which is not part of the list.
        static const unsigned char kOurs[] = "\x08http/1.1";
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), out_length, kOurs,
                                  sizeof kOurs - 1, in, in_length) == OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_OK;
        }
        // Without a common protocol the handshake goes on with none selected, instead of failing.
        return SSL_TLSEXT_ERR_NOACK;
    }
};

// Everything the loop thread reads is set up before that thread starts: the handler, the TLS
// context and the first accept. The ALPN callback gets the address of the state, which stays put
// because it is on the heap.
TestServer::TestServer(Handler handler, std::optional<TlsIdentity> tls)
    : state_(std::make_unique<State>()), tls_(tls.has_value()) {
    state_->handler = std::move(handler);
    if (tls) {
        auto& context = state_->tls.emplace(asio::ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(tls->certificate_pem));
        context.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(context.native_handle(), &State::select_alpn, state_.get());
        if (tls->max_protocol_version != 0) {
            // OpenSSL's default security level refuses the old versions outright.
            SSL_CTX_set_security_level(context.native_handle(), 0);
            // Zero means the lowest version the library supports; without it a default minimum
            // could lie above the maximum set next.
            SSL_CTX_set_min_proto_version(context.native_handle(), 0);
            SSL_CTX_set_max_proto_version(context.native_handle(), tls->max_protocol_version);
        }
    }
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->ioc, state_->accept_loop(), asio::detached);
    // The pending accept counts as work, so run() does not return while the server is idle.
    thread_ = std::thread([state = state_.get()] { state->ioc.run(); });
}

// stop() drops open connections without waiting for them, but does not interrupt a handler that is
// running, so one that blocks holds up join(). After join() nothing uses the state any more and it
// can be destroyed.
TestServer::~TestServer() {
    state_->ioc.stop();
    thread_.join();
}

std::string TestServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t TestServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->peer_ports.size();
}

std::vector<std::uint16_t> TestServer::peer_ports() const {
    std::lock_guard lock(state_->mutex);
    return state_->peer_ports;
}

// Holds the offer of the latest client that sent one, and is empty until then.
std::string TestServer::alpn_offered() const {
    std::lock_guard lock(state_->mutex);
    return state_->alpn_offered;
}

struct ConnectProxy::State {
    asio::io_context ioc;
    tcp::acceptor acceptor{make_acceptor(ioc)};
    std::uint16_t target_port = 0;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;

    // Copies one direction of a tunnel. The two pumps of a tunnel share both sockets, which close
    // once the later pump is done with them.
    static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to) {
        char chunk[16 * 1024];
        for (;;) {
            error_code ec;
            const std::size_t n = co_await from->async_read_some(
                asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(*to, asio::buffer(chunk, n),
                                       asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
        error_code ignored;
        // Shuts the sending side only: the receiver sees the end of the stream, while the opposite
        // pump can still deliver an answer.
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> tunnel(tcp::socket accepted) {
        PlainConnection client(std::move(accepted));
        std::string buffer;
        std::string head;
        if (!co_await read_head(client, buffer, head)) co_return;
        {
            std::lock_guard lock(mutex);
            // Only the head sent to the proxy is recorded. Its target is not used for routing,
            // since each tunnel goes to target_port.
            requests.push_back(parse_head(head));
        }
        auto upstream = std::make_shared<tcp::socket>(ioc);
        error_code ec;
        co_await upstream->async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_port),
            asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_await client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        set_cloexec(upstream->native_handle());
        if (!co_await client.write("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
        // The socket moves out of `client`, which must not be read or written from here on.
        auto downstream = std::make_shared<tcp::socket>(std::move(client.socket()));
        // Bytes that arrived together with the head already belong to the tunnel. They go first,
        // before a pump reads more, to keep their order.
        if (!buffer.empty()) {
            co_await asio::async_write(*upstream, asio::buffer(buffer),
                                       asio::redirect_error(use_awaitable, ec));
        }
        // Both directions must run at once: one gets a coroutine of its own, the other continues
        // in this one.
        asio::co_spawn(ioc, pump(upstream, downstream), asio::detached);
        co_await pump(downstream, upstream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(ioc);
            error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            set_cloexec(socket.native_handle());
            asio::co_spawn(ioc, tunnel(std::move(socket)), asio::detached);
        }
    }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port) : state_(std::make_unique<State>()) {
    // Set before the thread starts, as the tunnels read it without a lock.
    state_->target_port = target_port;
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->ioc, state_->accept_loop(), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
    state_->ioc.stop();
    thread_.join();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void Notice::set() {
    {
        // The flag changes under the mutex so that a waiter cannot miss the notification between
        // testing it and going to sleep.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

// Returns false if the time runs out. It blocks the whole thread, so it must not be called on the
// loop that has to lead to set().
bool Notice::wait() {
    std::unique_lock lock(mutex_);
    // Not a measure of speed: only turns a hang into a failure.
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return set_; });
}

// The timer serves as a parking place: it never expires by itself, and cancelling it resumes the
// coroutine.
struct Gate::Waiter {
    asio::steady_timer timer;
};

void Gate::open() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& weak : waiters_) {
            // A coroutine destroyed while it waited has taken its waiter with it, and is skipped.
            if (auto waiter = weak.lock()) woken.push_back(std::move(waiter));
        }
        waiters_.clear();
    }
    for (auto& waiter : woken) {
        // Timers may not be used from two threads at once, so the cancel runs on the waiter's own
        // executor. The captured pointer keeps the timer alive until then.
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
}

asio::awaitable<void> Gate::wait() {
    auto waiter = std::make_shared<Waiter>(Waiter{asio::steady_timer(
        co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max())});
    {
        // Testing open_ and registering under one lock means that open() either is seen here or
        // finds this waiter. On a single-threaded executor, a cancel posted right afterwards runs
        // only once the coroutine has suspended in async_wait().
        std::lock_guard lock(mutex_);
        if (open_) co_return;
        waiters_.push_back(waiter);
    }
    // Being cancelled is the normal way to wake, so the error is ignored.
    error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace trevalo::upstream::testing
