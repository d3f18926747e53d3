#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <array>
#include <string>

#include "io/write_now.hpp"

namespace trevalo::io {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct Pair {
    asio::io_context context;
    Socket writer{context};
    Socket reader{context};
    Pair() { asio::local::connect_pair(writer, reader); }

    std::string read(std::size_t count) {
        std::string bytes(count, '\0');
        asio::read(reader, asio::buffer(bytes));
        return bytes;
    }
};

TEST(WriteNow, SendsWhatTheSocketTakesAtOnce) {
    Pair pair;
    const std::string head = "head ";
    const std::string body = "body";
    const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body)};
    std::size_t sent = 99;

    // A blocking socket is left to the asynchronous write: its send could wait.
    EXPECT_FALSE(write_now(pair.writer, message, sent));
    EXPECT_EQ(sent, 0u);

    pair.writer.non_blocking(true);
    EXPECT_TRUE(write_now(pair.writer, message, sent));
    EXPECT_EQ(sent, 9u);
    EXPECT_EQ(pair.read(9), "head body");
    EXPECT_TRUE(write_now(pair.writer, asio::const_buffer(), sent));
}

TEST(WriteNow, LeavesTheRestOfWhatTheSocketCannotTake) {
    Pair pair;
    pair.writer.non_blocking(true);
    const std::string head = "head";
    const std::string body(16 << 20, 'x');  // more than a socket buffer holds
    const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(body)};
    std::size_t sent = 0;

    ASSERT_FALSE(write_now(pair.writer, message, sent));
    ASSERT_GT(sent, head.size());
    ASSERT_LT(sent, head.size() + body.size());
    const auto rest = unsent(message, sent);
    EXPECT_EQ(asio::buffer_size(rest), head.size() + body.size() - sent);

    // The rest starts where the sent bytes end, in whichever buffer that is.
    const auto tail = unsent(message, 2);
    EXPECT_EQ(asio::buffer_size(tail), head.size() - 2 + body.size());
    EXPECT_EQ(*static_cast<const char*>((*tail.begin()).data()), 'a');

    // Full: nothing more is taken, and the caller's write will report or finish the rest.
    EXPECT_FALSE(write_now(pair.writer, asio::buffer(head), sent));
    EXPECT_EQ(sent, 0u);
}

TEST(WriteNow, AFailedSendCountsNothingSent) {
    Pair pair;
    pair.writer.non_blocking(true);
    pair.reader.close();
    std::size_t sent = 99;
    EXPECT_FALSE(write_now(pair.writer, asio::buffer(std::string("gone")), sent));
    EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace trevalo::io
