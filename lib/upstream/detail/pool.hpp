#pragma once

#include <boost/asio/execution_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "upstream/detail/connection.hpp"

namespace trevalo::upstream::detail {

// The idle connections of one client, by route key ("https://host:port" for a server,
// "proxy http://host:port" for a proxy carrying plain-http requests) and by the event loop their
// sockets belong to. Split into shards, one for each event loop that uses the pool (loops beyond
// the shard count share), so that workers taking and returning connections do not contend; a
// worker whose shard has none looks in the others before a new connection is opened. A connection
// idle longer than the limit is closed instead of reused.
//
// A socket must not outlive its event loop: when an event loop shuts down, the pools' connections
// of that loop are closed (see PoolRegistry in pool.cpp).
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    explicit ConnectionPool(std::chrono::steady_clock::duration idle_limit)
        : idle_limit_(idle_limit) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A pooled connection for `route_key` on `context` that is still open, or null.
    std::unique_ptr<Connection> take(std::string_view route_key, asio::execution_context& context);

    // Keeps a connection whose last answer ended cleanly for the next request.
    void give_back(std::unique_ptr<Connection> connection, asio::execution_context& context);

    // Closes every idle connection of `context`.
    void drop(const asio::execution_context& context);

  private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        const asio::execution_context* context;
    };
    struct Shard {
        std::mutex mutex;
        std::vector<Idle> idle;
    };
    static constexpr std::size_t kShardCount = 16;

    // The shard of `context`: the one it was given when it first asked, else a free one, else
    // (more loops than shards) one chosen by its address.
    std::size_t shard_of(const asio::execution_context& context);
    std::unique_ptr<Connection> take_from(Shard& shard, std::string_view route_key,
                                          const asio::execution_context& context,
                                          std::vector<Idle>& expired);
    void register_with(asio::execution_context& context);

    const std::chrono::steady_clock::duration idle_limit_;
    std::array<Shard, kShardCount> shards_;
    std::array<std::atomic<const asio::execution_context*>, kShardCount> owners_{};
    std::mutex contexts_mutex_;
    std::vector<const asio::execution_context*> contexts_;  // registered with, under the mutex
};

}  // namespace trevalo::upstream::detail
