#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "upstream/detail/connection.hpp"

namespace trevalo::upstream::detail {

// The idle connections of one client, by route key, in one list per event loop that uses the
// client. A loop gives its connections back to its own list and takes from it first, under a lock
// that other loops take only when they have none of their own: the busy path shares nothing with
// other loops. A loop without an idle connection for the route takes the newest of another loop's
// and moves it onto itself (Connection::detach, then attach), so light load spread over many loops
// keeps reusing one warm connection; only when no loop has one does the caller dial. A connection
// idle longer than the limit, or found closed, is closed by whoever finds it; one of another loop
// is detached first, so that no loop's socket is closed from another loop's thread.
//
// A socket must not outlive its event loop: a loop that shuts down closes its idle connections
// (see LoopRegistry in pool.cpp), and another loop detaches a connection only under the lock of
// the list it lies in, which that shutdown takes too.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    explicit ConnectionPool(std::chrono::steady_clock::duration idle_limit)
        : idle_limit_(idle_limit) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An open idle connection for `route_key`, on the loop of `io`, or null.
    std::unique_ptr<Connection> take(std::string_view route_key, const asio::any_io_executor& io);

    // Keeps a connection whose last answer ended cleanly for the next request. It must be
    // attached, and given back from its own loop.
    void give_back(std::unique_ptr<Connection> connection);

    // Closes every idle connection of `loop`: it is shutting down.
    void drop(const asio::execution_context& loop);

    // Closes every idle connection, from any thread: the client is going. Call while the pool
    // is still owned, so that a loop shutting down meanwhile finds it (see LoopRegistry).
    void close_all();

    // The idle connections held, over all loops.
    std::size_t idle_count() const;

  private:
    using Idle = std::vector<std::unique_ptr<Connection>>;  // oldest first
    // One loop's list; loops beyond the shard count share one, chosen by address.
    struct alignas(64) Shard {
        std::atomic<const asio::execution_context*> owner{nullptr};
        // The list's size, read without the lock by loops looking for a connection to take.
        std::atomic<std::size_t> size{0};
        std::mutex mutex;
        Idle idle;
    };
    static constexpr std::size_t kShardCount = 64;

    Shard& shard_of(asio::execution_context& loop);
    // The first use by `loop`: a free shard claimed for it, else a shared one.
    Shard& claim_shard(asio::execution_context& loop);
    // Takes the newest open connection for `route_key` from `shard`, moved onto `io`'s loop.
    std::unique_ptr<Connection> take_from(Shard& shard, std::string_view route_key,
                                          const asio::execution_context& loop,
                                          const asio::any_io_executor& io);
    // Under the shard's lock: removes entry `index`, detached unless it is on `loop`.
    static std::unique_ptr<Connection> remove(Shard& shard, std::size_t index,
                                              const asio::execution_context* loop);
    bool expired(const Connection& connection, std::chrono::steady_clock::time_point now) const;

    const std::chrono::steady_clock::duration idle_limit_;
    std::array<Shard, kShardCount> shards_;
};

}  // namespace trevalo::upstream::detail
