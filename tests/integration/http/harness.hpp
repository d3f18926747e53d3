#pragma once

// An in-process server on a Unix socket in a temporary folder, and a raw
// socket client that writes bytes and reads replies byte for byte.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::http::testing {

namespace asio = boost::asio;

using trevalo::testing::TempDir;

// A one-shot signal from the test thread to a handler: `co_await wait()` in
// the handler, `open()` from anywhere.
class Gate {
  public:
    explicit Gate(asio::io_context& io) : channel_(io, 1) {}
    void open() { channel_.try_send(boost::system::error_code()); }
    asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

  private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Serves as the gateway's runtime does: `loops` event loops, each run by a thread of its own; the
// listener and its accept loop on the first, each accepted connection on the next loop in turn.
class TestServer {
  public:
    // `configure` adds routes to a router that can use the server's gates.
    template <typename Configure>
    explicit TestServer(Configure configure, int loops = 2, AcceptOptions options = {})
        : loops_(make_loops(loops)), stop_(first_loop(), 1) {
        Router router;
        configure(router, *this);
        path_ = (dir_.path() / "http.sock").string();
        auto listener = bind_unix_listener(first_loop().get_executor(), path_);
        if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
        if (!options.connections) options.connections = std::make_shared<ConnectionSet>();
        connections_ = options.connections;
        if (!options.connection_executor) {
            // Only the accept loop calls it, on the first loop's thread.
            options.connection_executor = [this] {
                return loops_[next_loop_++ % loops_.size()]->get_executor();
            };
        }
        // On the first loop, as the server runs its accept loops: stopping cancels the loop on its
        // own thread.
        asio::co_spawn(first_loop(),
                       accept_until_stopped(std::move(*listener),
                                            std::make_shared<const Router>(std::move(router)),
                                            std::move(options), stop_),
                       asio::detached);
        for (auto& loop : loops_) work_.emplace_back(loop->get_executor());
        running_ = static_cast<int>(loops_.size());
        for (auto& loop : loops_) {
            threads_.emplace_back([this, &io = *loop] {
                io.run();
                std::lock_guard lock(mutex_);
                --running_;
                idle_.notify_all();
            });
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    // Ends as the server's runtime does: connection tasks cancelled and gone, the accept loop
    // ended, then the loops left to run dry. Stopping them outright could destroy an io_context
    // while another thread still holds work for it, which is a use after free. The bounds only
    // guard against a test that leaves a task waiting forever; such a test is then stopped as
    // before.
    ~TestServer() {
        connections_->close_all();
        connections_->wait_until_empty(std::chrono::seconds(10));
        stop_.try_send(boost::system::error_code());
        work_.clear();
        {
            std::unique_lock lock(mutex_);
            idle_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
        }
        for (auto& loop : loops_) loop->stop();
        for (auto& thread : threads_) thread.join();
        gates_.clear();  // before the io_context they belong to
    }

    const std::string& path() const noexcept { return path_; }
    Gate& gate() { return gates_.emplace_back(first_loop()); }

  private:
    using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(int count) {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        // Each run by one thread, as in the gateway: Asio then skips the hand-offs between threads.
        for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
        return loops;
    }
    asio::io_context& first_loop() noexcept { return *loops_.front(); }

    static asio::awaitable<void> accept_until_stopped(UnixListener listener,
                                                      std::shared_ptr<const Router> router,
                                                      AcceptOptions options, StopChannel& stop) {
        using asio::experimental::awaitable_operators::operator||;
        // Named steps: g++ 12 may destroy a temporary inside a co_await expression twice.
        auto accepting = accept_loop(std::move(listener), std::move(router), std::move(options));
        auto stopped = stop.async_receive(asio::as_tuple(asio::use_awaitable));
        auto either = std::move(accepting) || std::move(stopped);
        co_await std::move(either);
    }

    TempDir dir_;
    std::string path_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<WorkGuard> work_;
    StopChannel stop_;
    std::shared_ptr<ConnectionSet> connections_;
    std::size_t next_loop_ = 0;
    std::list<Gate> gates_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

struct Reply {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;
    std::vector<std::string> chunks;  // of a chunked body, in order
    bool cut = false;                 // the connection ended inside a chunked body
};

class Client {
  public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
        // Guards against a hang turning into a stuck test run; no test relies on it.
        timeval guard{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const noexcept { return fd_; }

    // Everything until the server closes the connection.
    std::string read_to_end() {
        std::string all = std::exchange(buffer_, std::string());
        while (fill()) {
            all += buffer_;
            buffer_.clear();
        }
        return all;
    }

    // Whether the server closed the connection without sending anything more.
    bool closed_without_data() { return buffer_.empty() && !fill(); }

    // One reply; nothing when the connection ends before its first byte.
    // `head_only` for replies to HEAD, which carry no body.
    std::optional<Reply> read_reply(bool head_only = false) {
        auto head = read_head();
        if (!head) return std::nullopt;
        Reply reply = std::move(*head);
        if (head_only || reply.status / 100 == 1) return reply;
        if (const auto length = reply.headers.get("content-length")) {
            reply.body = take(std::stoul(std::string(*length)));
        } else if (reply.headers.get("transfer-encoding") == "chunked") {
            reply.cut = true;
            while (auto chunk = read_chunk()) {
                if (chunk->empty()) {
                    reply.cut = false;
                    break;
                }
                reply.body += *chunk;
                reply.chunks.push_back(std::move(*chunk));
            }
        } else {
            reply.body = read_to_end();
        }
        return reply;
    }

    std::optional<Reply> read_head() {
        const std::string head = take_until("\r\n\r\n");
        if (head.empty()) return std::nullopt;
        Reply reply;
        std::string_view rest = head;
        const auto line_end = rest.find("\r\n");
        const std::string_view status_line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        // "HTTP/1.1 200 OK"
        reply.status = std::stoi(std::string(status_line.substr(9, 3)));
        if (status_line.size() > 13) reply.reason = std::string(status_line.substr(13));
        while (!rest.empty() && !rest.starts_with("\r\n")) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            reply.headers.append(std::string(line.substr(0, colon)), std::string(value));
            rest.remove_prefix(end + 2);
        }
        return reply;
    }

    // One chunk of a chunked body: its data, empty for the last chunk,
    // nothing when the connection ends first.
    std::optional<std::string> read_chunk() {
        const std::string size_line = take_until("\r\n");
        if (size_line.empty()) return std::nullopt;
        const std::size_t size = std::stoul(size_line, nullptr, 16);
        std::string data = take(size + 2);
        if (data.size() != size + 2) return std::nullopt;
        data.resize(size);
        return data;
    }

  private:
    bool fill() {
        char block[65536];
        const auto got = ::recv(fd_, block, sizeof(block), 0);
        if (got <= 0) return false;
        buffer_.append(block, static_cast<std::size_t>(got));
        return true;
    }

    // Up to and including `end`; what there is when the connection closes first.
    std::string take_until(std::string_view end) {
        std::size_t found;
        while ((found = buffer_.find(end)) == std::string::npos) {
            if (!fill()) return std::exchange(buffer_, std::string());
        }
        std::string out = buffer_.substr(0, found + end.size());
        buffer_.erase(0, found + end.size());
        return out;
    }

    std::string take(std::size_t size) {
        while (buffer_.size() < size && fill()) {
        }
        std::string out = buffer_.substr(0, size);
        buffer_.erase(0, out.size());
        return out;
    }

    int fd_ = -1;
    std::string buffer_;
};

// Runs `fn` when the scope ends: tells a test that a handler's frame is gone.
template <typename Fn>
struct OnExit {
    Fn fn;
    ~OnExit() { fn(); }
};
template <typename Fn>
OnExit(Fn) -> OnExit<Fn>;

}  // namespace trevalo::http::testing
