#include "upstream/detail/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <string>
#include <thread>

#include "check/expects.hpp"
#include "support/run.hpp"
#include "support/upstream/loopback.hpp"
#include "support/upstream/test_roots.hpp"
#include "support/upstream/tls_material.hpp"
#include "support/upstream/tls_peer.hpp"

namespace trevalo::upstream::detail {
namespace {

using testing::LoopbackPairs;
using trevalo::testing::run;

// Reads until `want` bytes are buffered or the stream fails; the error that stopped it.
asio::awaitable<error_code> read_until_size(Connection& connection, std::size_t want) {
    while (connection.buffered().size() < want) {
        if (const error_code ec = co_await connection.read_more()) co_return ec;
        connection.consume(0);
    }
    co_return error_code();
}

// The server's end of a TLS connection, on a thread of its own with blocking I/O: the
// handshake, then what `after_handshake` does with the peer and the socket.
class TlsServerThread {
  public:
    template <class After>
    TlsServerThread(tcp::socket socket, After after_handshake)
        : socket_(std::move(socket)), thread_([this, after = std::move(after_handshake)] {
              testing::TlsPeer peer(testing::fixture_identity());
              char chunk[16 * 1024];
              boost::system::error_code ec;
              while (!peer.handshake_done() && !peer.failed()) {
                  const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
                  if (ec) return;
                  peer.receive({chunk, n});
                  asio::write(socket_, asio::buffer(peer.take_output()), ec);
              }
              if (peer.handshake_done()) after(peer, socket_);
          }) {}
    ~TlsServerThread() { thread_.join(); }

  private:
    tcp::socket socket_;
    std::thread thread_;
};

TEST(Connection, PlainRoundTripKeepsWhatIsNotConsumed) {
    LoopbackPairs pairs;
    asio::io_context io;
    auto [client, server] = pairs.connect(io.get_executor());
    Connection connection(std::move(client), "http://127.0.0.1:80");

    const auto written = run(io, connection.write("GET / HTTP/1.1\r\n", "\r\n"));
    ASSERT_FALSE(written.ec);
    EXPECT_EQ(written.bytes, 18u);
    EXPECT_EQ(testing::read_exactly(server, 18), "GET / HTTP/1.1\r\n\r\n");

    asio::write(server, asio::buffer(std::string_view("first second")));
    ASSERT_FALSE(run(io, read_until_size(connection, 12)));
    connection.consume(6);
    EXPECT_EQ(connection.buffered(), "second");
    asio::write(server, asio::buffer(std::string_view(" third")));
    ASSERT_FALSE(run(io, read_until_size(connection, 12)));
    EXPECT_EQ(connection.buffered(), "second third");
    connection.consume(12);
    EXPECT_TRUE(connection.idle_and_open());

    server.close();
    EXPECT_EQ(run(io, connection.read_more()), asio::error::eof);
    EXPECT_FALSE(connection.idle_and_open());
}

// The TLS session goes on unchanged when the connection moves to another loop between requests.
TEST(Connection, TlsRoundTripsBeforeAndAfterAMoveToAnotherLoop) {
    LoopbackPairs pairs;
    asio::io_context first;
    asio::io_context second;
    auto [client, server] = pairs.connect(first.get_executor());
    TlsServerThread serving(std::move(server), [](testing::TlsPeer& peer, tcp::socket& socket) {
        char chunk[4096];
        boost::system::error_code ec;
        for (int answered = 0; answered < 2;) {
            const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            if (ec) return;
            peer.receive({chunk, n});
            const std::string asked = peer.take_received();
            if (asked.empty()) continue;
            peer.send("answer to " + asked);
            asio::write(socket, asio::buffer(peer.take_output()), ec);
            ++answered;
        }
        peer.close();
        asio::write(socket, asio::buffer(peer.take_output()), ec);
    });
    Connection connection(std::move(client), "https://127.0.0.1:443");
    auto session = TlsSession::client(testing::test_tls_context(), "127.0.0.1");
    ASSERT_TRUE(session) << session.error();
    std::string detail;
    ASSERT_FALSE(run(first, connection.start_tls(std::move(*session), detail))) << detail;

    ASSERT_FALSE(run(first, connection.write("one")).ec);
    ASSERT_FALSE(run(first, read_until_size(connection, 13)));
    EXPECT_EQ(connection.buffered(), "answer to one");
    connection.consume(13);

    connection.detach();
    EXPECT_EQ(connection.loop(), nullptr);
    ASSERT_FALSE(connection.attach(second.get_executor()));
    EXPECT_EQ(connection.loop(), &static_cast<asio::execution_context&>(second));
    ASSERT_FALSE(run(second, connection.write("two")).ec);
    ASSERT_FALSE(run(second, read_until_size(connection, 13)));
    EXPECT_EQ(connection.buffered(), "answer to two");
    connection.consume(13);
    EXPECT_EQ(run(second, connection.read_more()), asio::error::eof);
}

TEST(Connection, APeerThatClosesMidRecordIsAnErrorNotAnEnd) {
    LoopbackPairs pairs;
    asio::io_context io;
    auto [client, server] = pairs.connect(io.get_executor());
    TlsServerThread serving(std::move(server), [](testing::TlsPeer& peer, tcp::socket& socket) {
        peer.send("hello, and more");
        std::string record = peer.take_output();
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(record.substr(0, record.size() / 2)), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
    });
    Connection connection(std::move(client), "https://127.0.0.1:443");
    auto session = TlsSession::client(testing::test_tls_context(), "127.0.0.1");
    ASSERT_TRUE(session) << session.error();
    std::string detail;
    ASSERT_FALSE(run(io, connection.start_tls(std::move(*session), detail))) << detail;

    const error_code ec = run(io, read_until_size(connection, 1));
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::eof) << "a cut record must not read as the end of the answer";
    EXPECT_TRUE(connection.buffered().empty());
}

TEST(Connection, CancelEndsAWaitingRead) {
    LoopbackPairs pairs;
    asio::io_context io;
    auto [client, server] = pairs.connect(io.get_executor());
    Connection connection(std::move(client), "http://127.0.0.1:80");
    std::optional<error_code> ended;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await connection.read_more(); },
        asio::detached);
    io.poll();  // the read is waiting
    ASSERT_FALSE(ended);
    connection.cancel();
    io.run();
    EXPECT_EQ(ended, asio::error::operation_aborted);
}

// Runs on two connections of `io`; `first_server` is the server's end of the first.
using ConnectionMisuse = std::function<void(asio::io_context& io, Connection& first,
                                            Connection& second, tcp::socket& first_server)>;

void misuse_two_connections(const ConnectionMisuse& misuse) {
    LoopbackPairs pairs;
    asio::io_context io;
    auto [first_client, first_server] = pairs.connect(io.get_executor());
    auto [second_client, second_server] = pairs.connect(io.get_executor());
    Connection first(std::move(first_client), "http://127.0.0.1:80");
    Connection second(std::move(second_client), "http://127.0.0.1:80");
    misuse(io, first, second, first_server);
}

// Each misuse breaks a precondition of Connection; the checked builds stop it where it happens.
TEST(ConnectionDeathTest, MisuseFailsItsPrecondition) {
    if (!check::kEnabled) GTEST_SKIP() << "preconditions are checked in the sanitizer builds only";
    const struct {
        const char* name;
        ConnectionMisuse misuse;
        const char* failure;
    } cases[] = {
        {"a read while another connection's bytes in the thread's buffer are unconsumed",
         [](asio::io_context& io, Connection& first, Connection& second, tcp::socket& server) {
             asio::write(server, asio::buffer(std::string_view("unconsumed")));
             run(io, first.read_more());
             run(io, second.read_more());
         },
         "another connection's unconsumed bytes"},
        {"a read while another one waits",
         [](asio::io_context& io, Connection& first, Connection&, tcp::socket&) {
             asio::co_spawn(io, first.read_more(), asio::detached);
             asio::co_spawn(io, first.read_more(), asio::detached);
             io.run();
         },
         "another operation was under way"},
        {"a read off the event loop of its socket",
         [](asio::io_context&, Connection& first, Connection&, tcp::socket&) {
             asio::io_context other;
             run(other, first.read_more());
         },
         "off the event loop of its socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(misuse_two_connections(c.misuse),
                     std::string("precondition failed: .*") + c.failure);
    }
}

}  // namespace
}  // namespace trevalo::upstream::detail
