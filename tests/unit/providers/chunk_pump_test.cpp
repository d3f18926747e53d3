#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "openai/chat_stream.hpp"

namespace trevalo::openai {
namespace {

using providers::ChatResponseChunk;
using providers::ChunkChannel;
using providers::ChunkReceiver;

namespace asio = boost::asio;
using Block = upstream::StreamingResponse::Block;

// A body served from memory, one block per event, counting how far the pump has read. It is
// always ready, so io_context::poll() runs the pump until it waits for room in the channel.
struct MemoryBody {
    std::vector<Block> blocks;
    std::size_t pulled = 0;

    static MemoryBody with_pieces(std::size_t count, bool done = true) {
        MemoryBody body;
        for (std::size_t i = 0; i < count; ++i) {
            body.blocks.emplace_back("data: {\"id\":\"s\",\"choices\":[{\"delta\":{\"content\":\"" +
                                     std::to_string(i) + "\"}}]}\n\n");
        }
        if (done) body.blocks.emplace_back("data: [DONE]\n\n");
        body.blocks.emplace_back(std::nullopt);
        return body;
    }

    BlockSource source() {
        return [this]() -> asio::awaitable<Block> { co_return blocks.at(pulled++); };
    }
};

struct Pumping {
    ChunkDecoder decoder{"p"};  // first: it outlives the pump's frame, which the loop owns
    asio::io_context io;
    std::shared_ptr<ChunkChannel> channel =
        std::make_shared<ChunkChannel>(io.get_executor(), kChunkChannelCapacity);
    std::optional<ChunkReceiver> receiver{ChunkReceiver(channel)};
    bool finished = false;
    std::optional<ChatResponseChunk> final;

    void start(MemoryBody& body) {
        asio::co_spawn(io, pump_chunks(body.source(), decoder, channel),
                       [this](std::exception_ptr error, std::optional<ChatResponseChunk> chunk) {
                           if (error) std::rethrow_exception(error);
                           finished = true;
                           final = std::move(chunk);
                       });
        channel.reset();  // the pump holds its own share
    }

    std::vector<ChatResponseChunk> receive(std::size_t count) {
        std::vector<ChatResponseChunk> chunks;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (chunks.size() < count) {
                    auto chunk = co_await receiver->receive();
                    if (!chunk) break;
                    chunks.push_back(std::move(*chunk));
                }
            },
            [](std::exception_ptr error) {
                if (error) std::rethrow_exception(error);
            });
        settle();
        return chunks;
    }

    // Runs every handler that is ready; a waiting operation keeps the context busy, so run()
    // would block on a pump that waits for good.
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
};

TEST(ChunkPump, AConsumerThatFallsBehindHoldsTheBodyAtTheChannelsRoom) {
    MemoryBody body = MemoryBody::with_pieces(350);
    Pumping pumping;
    pumping.start(body);
    pumping.settle();
    // A full channel and the one chunk waiting to go in: nothing more is read meanwhile.
    EXPECT_GE(body.pulled, kChunkChannelCapacity);
    EXPECT_LE(body.pulled, kChunkChannelCapacity + 1);
    EXPECT_FALSE(pumping.finished);

    const auto chunks = pumping.receive(1000);
    ASSERT_EQ(chunks.size(), 351u);  // nothing lost while the pump waited
    for (std::size_t i = 0; i < 350; ++i) EXPECT_EQ(chunks[i].content, std::to_string(i));
    EXPECT_TRUE(chunks.back().done);
    EXPECT_FALSE(chunks.back().error.has_value());
    EXPECT_EQ(body.pulled, 351u);  // stops at the end marker
}

TEST(ChunkPump, AConsumerThatLeavesStopsTheReadingAtOnceWithoutAnError) {
    struct Case {
        std::string name;
        std::size_t taken;  // chunks received before the receiver is dropped
        bool poll_first;    // let the pump fill the channel before the consumer leaves
    };
    const std::vector<Case> cases = {
        {"after three pieces", 3, false},
        {"while the pump waits for room", 0, true},
        {"after some pieces, with the channel full", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diag::ScopedCapture capture;
        MemoryBody body = MemoryBody::with_pieces(400);
        Pumping pumping;
        pumping.start(body);
        if (c.poll_first) pumping.settle();
        EXPECT_EQ(pumping.receive(c.taken).size(), c.taken);
        const std::size_t pulled = body.pulled;
        pumping.receiver.reset();
        pumping.settle();
        ASSERT_TRUE(pumping.finished) << "the pump is still waiting";
        EXPECT_EQ(pumping.final, std::nullopt);
        // At most the block whose chunk found the consumer gone; the body is left to the caller.
        EXPECT_LE(body.pulled, pulled + 1);
        EXPECT_TRUE(capture.events().empty());
    }
}

TEST(ChunkPump, AFailedReadEndsTheStreamAfterThePiecesSoFar) {
    MemoryBody body = MemoryBody::with_pieces(2, false);
    body.blocks.back() = std::unexpected(
        upstream::HttpError{upstream::HttpErrorKind::Timeout, "operation timed out"});
    Pumping pumping;
    pumping.start(body);
    const auto chunks = pumping.receive(10);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].content, "1");
    EXPECT_EQ(chunks[2],
              (ChatResponseChunk{.id = "s", .error = "operation timed out", .done = true}));
    EXPECT_EQ(pumping.final, chunks[2]);
}

}  // namespace
}  // namespace trevalo::openai
