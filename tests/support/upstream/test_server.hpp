#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trevalo::upstream::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// Parses "METHOD target HTTP/1.1" and the header lines of a request head (without the blank line).
RecordedRequest parse_head(std::string_view head);

// One side of an accepted connection, plain or TLS.
class Connection {
  public:
    virtual ~Connection() = default;
    // 0 at the end of the stream or on an error.
    virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
    virtual tcp::socket& socket() = 0;  // the TCP socket underneath
};

struct Exchange {
    RecordedRequest request;
    Connection& connection;
    std::size_t connection_index;  // counted from 0 in accept order

    asio::awaitable<bool> write(std::string_view bytes) { return connection.write(bytes); }
    // A complete answer with Content-Length.
    asio::awaitable<bool> respond(int status, std::string_view body,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
};

// Answers one request; returns whether the connection stays open for the next one.
using Handler = std::function<asio::awaitable<bool>(Exchange&)>;

struct TlsIdentity {
    std::string certificate_pem;  // leaf first, then any intermediates
    std::string key_pem;
    // The newest protocol the server speaks (an OpenSSL version such as TLS1_1_VERSION); 0 for
    // OpenSSL's default. Versions below 1.2 are enabled on the server for this.
    int max_protocol_version = 0;
};

// A loopback HTTP/1.1 server on its own thread; requests are recorded before the handler runs.
// Its sockets are close-on-exec, so the client's can be checked on their own.
class TestServer {
  public:
    explicit TestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;  // http(s)://127.0.0.1:{port}{path}
    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const;
    std::vector<std::uint16_t> peer_ports() const;  // client ports in accept order
    std::string alpn_offered() const;               // protocols of the last TLS ClientHello

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    std::thread thread_;
};

// A CONNECT proxy on loopback: every tunnel goes to 127.0.0.1:{target_port}, whatever host the
// client asked for. Records each CONNECT head.
class ConnectProxy {
  public:
    explicit ConnectProxy(std::uint16_t target_port);
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy();

    std::string url() const;  // http://127.0.0.1:{port}
    std::vector<RecordedRequest> requests() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A one-shot signal from a server thread to the test thread.
class Notice {
  public:
    void set();
    // Waits for `set`; false only if it never came within a guard long enough to mean a hang.
    bool wait();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A one-shot signal from the test thread to server coroutines, which await it without blocking
// their thread.
class Gate {
  public:
    void open();
    asio::awaitable<void> wait();

  private:
    struct Waiter;
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace trevalo::upstream::testing
