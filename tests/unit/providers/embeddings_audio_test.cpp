#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "providers/types.hpp"

namespace trevalo::providers {
namespace {

TEST(EmbeddingRequestReader, ReadsBothInputFormsAndTheOptions) {
    auto single = json::decode<EmbeddingRequest>(R"({"model":"m","input":"hello"})");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->input, EmbeddingInput{"hello"});

    auto many = json::decode<EmbeddingRequest>(
        R"({"model":"m","input":["a","b"],"dimensions":256,"user":null,"extra":{"a":1}})");
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->input, (EmbeddingInput{EmbeddingInput::Multiple{"a", "b"}}));
    EXPECT_EQ(many->dimensions, 256U);
    EXPECT_FALSE(many->user.has_value());

    auto empty = json::decode<EmbeddingRequest>(R"({"model":"m","input":[]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->input, EmbeddingInput{EmbeddingInput::Multiple{}});
}

TEST(EmbeddingRequestReader, RefusesWrongShapesAsDataErrors) {
    struct Case {
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"model":"m","input":[1,2,3]})",
         "input: data did not match any variant of untagged enum EmbeddingInput at line 1 "
         "column 28"},
        {R"({"model":"m","input":null})",
         "input: data did not match any variant of untagged enum EmbeddingInput at line 1 "
         "column 25"},
        {R"({"model":"m","input":"x","dimensions":-1})",
         "dimensions: invalid value: integer `-1`, expected u32 at line 1 column 40"},
        {R"({"model":"m","input":"x","dimensions":1.5})",
         "dimensions: invalid type: floating point `1.5`, expected u32 at line 1 column 41"},
        {R"({"input":"x"})", "missing field `model` at line 1 column 13"},
        {R"("x")",
         R"(invalid type: string "x", expected struct CreateEmbeddingRequest at line 1 column 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = json::decode<EmbeddingRequest>(c.body);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().to_string(), c.text);
        EXPECT_TRUE(request.error().is_data());
    }
}

TEST(EmbeddingRequestWriter, WritesOnlyPresentKeysInDeclaredOrder) {
    EXPECT_EQ(json::encode(EmbeddingRequest{.model = "m", .input = {"t"}}),
              R"({"model":"m","input":"t"})");
    EXPECT_EQ(json::encode(EmbeddingRequest{.model = "m",
                                            .input = {EmbeddingInput::Multiple{}},
                                            .encoding_format = "float",
                                            .dimensions = 8,
                                            .user = "u"}),
              R"({"model":"m","input":[],"encoding_format":"float","dimensions":8,"user":"u"})");
}

TEST(EmbeddingResponseReader, RequiresUsageWithBothCounts) {
    auto full = json::decode<EmbeddingResponse>(
        R"({"object":"list","data":[{"object":"embedding","embedding":[1,0.5,-2e-3],"index":0,)"
        R"("x":1}],"model":"e","usage":{"prompt_tokens":2,"total_tokens":2},"extra":[]})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->data.at(0).embedding, (std::vector<float>{1.0F, 0.5F, -2e-3F}));

    for (const char* body : {
             R"({"object":"list","data":[],"model":"e"})",
             R"({"object":"list","data":[],"model":"e","usage":{"prompt_tokens":2}})",
             R"({"object":"list","data":[{"object":"embedding","embedding":"AAAA","index":0}],)"
             R"("model":"e","usage":{"prompt_tokens":2,"total_tokens":2}})",
         }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(json::decode<EmbeddingResponse>(body).has_value());
    }
}

TEST(TtsRequestWriter, WritesSpeedInShortestFormAndLeavesAbsentOptionsOut) {
    EXPECT_EQ(json::encode(TtsRequest{.model = "m", .input = "hi", .voice = "v"}),
              R"({"model":"m","input":"hi","voice":"v"})");
    EXPECT_EQ(
        json::encode(TtsRequest{
            .model = "m", .input = "hi", .voice = "v", .response_format = "mp3", .speed = 1.1F}),
        R"({"model":"m","input":"hi","voice":"v","response_format":"mp3","speed":1.1})");
    EXPECT_EQ(json::encode(TtsRequest{.model = "m",
                                      .input = "",
                                      .voice = "v",
                                      .speed = std::numeric_limits<float>::infinity()}),
              R"({"model":"m","input":"","voice":"v","speed":null})");
}

TEST(ChunkReceiver, DroppingItMakesTheProducersSendsFailAtOnce) {
    boost::asio::io_context io;
    auto channel = std::make_shared<ChunkChannel>(io.get_executor(), 1);
    std::vector<bool> sent;
    { ChunkReceiver receiver(channel); }
    auto producer = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                // Named, not a temporary: g++ 12 destroys temporaries of a co_await twice.
                ChatResponseChunk chunk{.id = "x"};
                auto [error] =
                    co_await channel->async_send(boost::system::error_code{}, std::move(chunk),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
                sent.push_back(!error);
            }
        },
        boost::asio::use_future);
    io.run();
    producer.get();
    EXPECT_EQ(sent, (std::vector<bool>{false, false, false}));
}

TEST(ChunkReceiver, EndsAfterTheDoneChunk) {
    boost::asio::io_context io;
    auto channel = std::make_shared<ChunkChannel>(io.get_executor(), 4);
    channel->try_send(boost::system::error_code{}, ChatResponseChunk{.id = "a", .content = "x"});
    channel->try_send(boost::system::error_code{}, ChatResponseChunk{.id = "a", .done = true});
    auto received = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            ChunkReceiver receiver(channel);
            std::vector<std::string> ids;
            while (auto chunk = co_await receiver.receive()) ids.push_back(chunk->id);
            // Asking again after the end stays at the end.
            if (co_await receiver.receive()) ids.push_back("unexpected");
            co_return ids;
        },
        boost::asio::use_future);
    io.run();
    EXPECT_EQ(received.get(), (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace trevalo::providers
