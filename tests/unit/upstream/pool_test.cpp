#include "upstream/detail/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/upstream/loopback.hpp"

namespace trevalo::upstream::detail {
namespace {

using testing::LoopbackPairs;
using testing::peer_closed;
using trevalo::testing::run;

constexpr std::string_view kRoute = "https://api.example:443";

asio::execution_context* loop_of(asio::io_context& io) {
    return &io;
}

// A connection given back to the pool, and the server's end of it.
struct Given {
    Connection* connection;
    tcp::socket server;
};

class ConnectionPoolTest : public ::testing::Test {
  protected:
    Given give(asio::io_context& loop, std::string_view route = kRoute) {
        auto pair = pairs_.connect(loop.get_executor());
        auto connection = std::make_unique<Connection>(std::move(pair.client), std::string(route));
        Connection* raw = connection.get();
        pool_->give_back(std::move(connection));
        return {raw, std::move(pair.server)};
    }

    void limit_idle_time(std::chrono::steady_clock::duration limit) {
        pool_ = std::make_shared<ConnectionPool>(limit);
    }

    LoopbackPairs pairs_;
    std::shared_ptr<ConnectionPool> pool_ =
        std::make_shared<ConnectionPool>(std::chrono::seconds(90));
};

TEST_F(ConnectionPoolTest, ALoopTakesItsOwnConnectionFirst) {
    asio::io_context a;
    asio::io_context b;
    const Given on_a = give(a);
    const Given on_b = give(b);
    EXPECT_EQ(pool_->take(kRoute, b.get_executor()).get(), on_b.connection);
    EXPECT_EQ(pool_->take(kRoute, a.get_executor()).get(), on_a.connection);
    EXPECT_EQ(pool_->idle_count(), 0u);
}

TEST_F(ConnectionPoolTest, RoutesKeepTheirConnectionsApart) {
    asio::io_context a;
    const Given given = give(a, "https://one.example:443");
    EXPECT_EQ(pool_->take("https://two.example:443", a.get_executor()), nullptr);
    EXPECT_EQ(pool_->take("https://one.example:443", a.get_executor()).get(), given.connection);
}

// The descriptor moves to the taking loop and keeps working there after its first loop is gone.
TEST_F(ConnectionPoolTest, ALoopWithoutOneTakesAnotherLoopsConnectionAndMovesItOver) {
    asio::io_context b;
    std::unique_ptr<Connection> taken;
    tcp::socket server = [&] {
        asio::io_context a;
        Given given = give(a);
        taken = pool_->take(kRoute, b.get_executor());
        EXPECT_EQ(taken.get(), given.connection);
        return std::move(given.server);
    }();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->loop(), loop_of(b));
    EXPECT_EQ(pool_->idle_count(), 0u);

    const auto written = run(b, taken->write("ping"));
    ASSERT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(testing::read_exactly(server, 4), "ping");
    asio::write(server, asio::buffer(std::string_view("pong")));
    ASSERT_FALSE(run(b, taken->read_more()));
    EXPECT_EQ(taken->buffered(), "pong");
}

// The newest is tried first; one the server closed, or sent something on unasked, is closed and
// the next one serves, on its own loop and from another.
TEST_F(ConnectionPoolTest, AConnectionThatCannotServeIsClosedAndSkipped) {
    struct Case {
        const char* name;
        bool closed_by_server;  // else it sends a byte nobody asked for
        bool from_another_loop;
    };
    for (const Case& c :
         {Case{"closed, own loop", true, false}, Case{"closed, another loop", true, true},
          Case{"unasked bytes, another loop", false, true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context a;
        asio::io_context b;
        const Given older = give(a);
        Given newer = give(a);
        if (c.closed_by_server) {
            newer.server.close();
        } else {
            asio::write(newer.server, asio::buffer(std::string_view("x")));
        }
        asio::io_context& taker = c.from_another_loop ? b : a;
        EXPECT_EQ(pool_->take(kRoute, taker.get_executor()).get(), older.connection);
        EXPECT_EQ(pool_->idle_count(), 0u);
        if (!c.closed_by_server) {
            EXPECT_TRUE(peer_closed(newer.server));
        }
    }
}

// Found expired when a loop looks for one, or when a loop gives one back.
TEST_F(ConnectionPoolTest, ExpiredConnectionsAreClosedByWhoeverFindsThem) {
    limit_idle_time(std::chrono::steady_clock::duration::zero());
    asio::io_context a;
    asio::io_context b;
    Given first = give(a);
    Given second = give(a);  // finds the first expired
    EXPECT_TRUE(peer_closed(first.server));
    EXPECT_EQ(pool_->idle_count(), 1u);
    EXPECT_EQ(pool_->take(kRoute, b.get_executor()), nullptr);
    EXPECT_TRUE(peer_closed(second.server));
    EXPECT_EQ(pool_->idle_count(), 0u);
}

TEST_F(ConnectionPoolTest, ALoopShuttingDownClosesItsIdleConnections) {
    asio::io_context b;
    const Given on_b = give(b);
    std::vector<Given> on_a;
    {
        asio::io_context a;
        on_a.push_back(give(a));
        on_a.push_back(give(a));
    }
    EXPECT_TRUE(peer_closed(on_a[0].server));
    EXPECT_TRUE(peer_closed(on_a[1].server));
    EXPECT_EQ(pool_->idle_count(), 1u);
    // A loop made afterwards takes over the freed list and finds the rest.
    asio::io_context c;
    EXPECT_EQ(pool_->take(kRoute, c.get_executor()).get(), on_b.connection);
}

TEST_F(ConnectionPoolTest, CloseAllClosesTheConnectionsOfEveryLoop) {
    asio::io_context a;
    asio::io_context b;
    Given on_a = give(a);
    Given on_b = give(b);
    pool_->close_all();
    EXPECT_TRUE(peer_closed(on_a.server));
    EXPECT_TRUE(peer_closed(on_b.server));
    EXPECT_EQ(pool_->idle_count(), 0u);
    EXPECT_EQ(pool_->take(kRoute, a.get_executor()), nullptr);
}

}  // namespace
}  // namespace trevalo::upstream::detail
