/*
 * Pins the JSON and Base64 forms of embedding and speech messages, and how a chunk stream ends at
 * its receiver. The reader tests decode literal bodies and compare the value or the exact error,
 * while the writer tests compare the encoded text byte for byte, so a changed key order or number
 * format fails here. Embedding answers are read as ApiEmbeddingResponse first, and into_response
 * then yields the provider type. The last two tests build a ChunkChannel by hand and run it on an
 * io_context, one looking from the sending side and one from the receiving side.
 */
#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "openai/wire.hpp"
#include "providers/chunk_receiver.hpp"
#include "providers/types.hpp"
#include "support/run.hpp"

namespace trevalo::providers {
namespace {

TEST(EmbeddingRequestReader, ReadsBothInputFormsAndTheOptions) {
    auto single = json::decode<EmbeddingRequest>(R"({"model":"m","input":"hello"})");
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->input, EmbeddingInput{"hello"});

    // A null `user` reads as absent, the same as a missing key, and the undeclared `extra` is
    // skipped together with its nested object.
    auto many = json::decode<EmbeddingRequest>(
        R"({"model":"m","input":["a","b"],"dimensions":256,"user":null,"extra":{"a":1}})");
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->input, (EmbeddingInput{EmbeddingInput::Multiple{"a", "b"}}));
    EXPECT_EQ(many->dimensions, 256U);
    EXPECT_FALSE(many->user.has_value());

    // An empty list is not a missing input: it reads as Multiple with no elements instead of an
    // error.
    auto empty = json::decode<EmbeddingRequest>(R"({"model":"m","input":[]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->input, EmbeddingInput{EmbeddingInput::Multiple{}});
}

TEST(EmbeddingRequestReader, RefusesWrongShapesAsDataErrors) {
    struct Case {
        std::string body;
        std::string text;
    };
    // Columns count from 1 and name the last character of a refused value: in the first body the
    // list opens in column 22 and closes in column 28, and `-1` fills columns 39 and 40. A missing
    // key is reported at the closing brace, column 13 of the fifth body. An input of neither form
    // gets one general message that does not say which element was wrong, and null counts as such
    // a mismatch.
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
        // The bodies are well-formed JSON with a wrong shape, so the error has to count as a data
        // error, not as a syntax error.
        EXPECT_TRUE(request.error().is_data());
    }
}

// Designated initializers must follow the order in which the members are declared, so the second
// request also shows that order, and the text has to repeat it: `encoding_format` comes before
// `dimensions`.
TEST(EmbeddingRequestWriter, WritesOnlyPresentKeysInDeclaredOrder) {
    EXPECT_EQ(json::encode(EmbeddingRequest{.model = "m", .input = {"t"}}),
              R"({"model":"m","input":"t"})");
    // The empty list is written as `[]`, not left out; only optionals without a value lose their
    // key.
    EXPECT_EQ(json::encode(EmbeddingRequest{.model = "m",
                                            .input = {EmbeddingInput::Multiple{}},
                                            .encoding_format = "float",
                                            .dimensions = 8,
                                            .user = "u"}),
              R"({"model":"m","input":[],"encoding_format":"float","dimensions":8,"user":"u"})");
}

TEST(EmbeddingResponseReader, RequiresUsageWithBothCounts) {
    auto full = json::decode<openai::ApiEmbeddingResponse>(
        R"({"object":"list","data":[{"object":"embedding","embedding":[1,0.5,-2e-3],"index":0,)"
        R"("x":1}],"model":"e","usage":{"prompt_tokens":2,"total_tokens":2},"extra":[]})");
    ASSERT_TRUE(full.has_value());
    // The decoded answer is handed over as an rvalue, so `full` is not to be read after this.
    EXPECT_EQ(std::move(*full).into_response(),
              (EmbeddingResponse{.object = "list",
                                 .data = {{"embedding", {1.0F, 0.5F, -2e-3F}, 0}},
                                 .model = "e",
                                 .usage = {2, 2}}));

    // First no usage at all, then usage without `total_tokens`. Neither gap is filled with zeros.
    for (const char* body : {
             R"({"object":"list","data":[],"model":"e"})",
             R"({"object":"list","data":[],"model":"e","usage":{"prompt_tokens":2}})",
         }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(json::decode<openai::ApiEmbeddingResponse>(body).has_value());
    }
}

// Upstreams asked for "encoding_format": "base64" send each vector as the Base64 text of its
// float32 values in little-endian order.
TEST(EmbeddingResponseReader, ReadsNumbersOrTheirBase64Float32Bytes) {
    // `embedding` is raw JSON spliced into the body, so the Base64 cases carry their own quotes
    // and a case can also be a list or a bare number.
    struct Case {
        std::string embedding;
        std::vector<float> values;
        std::string error;  // empty when read
    };
    // 1.0 is 0x3F800000, stored as 00 00 80 3F, and the first three of these bytes give `AACA`.
    // Three floats are 12 bytes or 16 characters without padding. `AACAPwA=` is valid Base64 but
    // holds 5 bytes, one more than a float. Padding is required, so the six characters of `AACAPw`
    // fail on length, and the URL alphabet is refused: `_` is symbol 95. Offsets count from 0
    // inside the text.
    const std::vector<Case> cases = {
        {"[1,-2,0.5]", {1.0F, -2.0F, 0.5F}, ""},
        {R"("AACAPwAAAMAAAAA/")", {1.0F, -2.0F, 0.5F}, ""},
        {R"("")", {}, ""},
        {R"("AAAA")", {}, "a Base64 embedding of 3 bytes is no whole number of float32 values"},
        {R"("AACAPwA=")", {}, "a Base64 embedding of 5 bytes is no whole number of float32 values"},
        {R"("AACAPw")", {}, "invalid Base64 embedding: Invalid input length"},
        {R"("AACAPwAAAMAAAAA_")", {}, "invalid Base64 embedding: Invalid symbol 95, offset 15."},
        {R"("AACA PwAAAMAAAAA/")", {}, "invalid Base64 embedding: Invalid symbol 32, offset 4."},
        {"5", {}, "invalid type: integer `5`, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.embedding);
        auto answer = json::decode<openai::ApiEmbeddingResponse>(
            R"({"object":"list","data":[{"object":"embedding","embedding":)" + c.embedding +
            R"(,"index":0}],"model":"e","usage":{"prompt_tokens":2,"total_tokens":2}})");
        if (c.error.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
            EXPECT_EQ(answer->data.at(0).embedding.values, c.values);
        } else {
            ASSERT_FALSE(answer.has_value());
            // The reason and the place are kept apart: `message` has neither path nor position,
            // and `path` leads to the element by its index.
            EXPECT_EQ(answer.error().message, c.error);
            EXPECT_EQ(answer.error().path, "data[0].embedding");
        }
    }
}

TEST(EmbeddingBase64, WritesLittleEndianFloat32BytesThatReadBackBitForBit) {
    EXPECT_EQ(embedding_to_base64(std::vector<float>{1.0F, -2.0F, 0.5F}), "AACAPwAAAMAAAAA/");
    EXPECT_EQ(embedding_to_base64({}), "");
    // Values that a detour through decimal text or arithmetic could change: a signed zero, the
    // smallest subnormal, an infinity and a NaN.
    const std::vector<float> odd = {-0.0F, std::numeric_limits<float>::denorm_min(),
                                    std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN(), 3.1415927F};
    auto back = embedding_from_base64(embedding_to_base64(odd));
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), odd.size());
    for (std::size_t i = 0; i < odd.size(); ++i) {
        // Bits are compared because == would fail for the NaN, which is unequal to itself, and
        // would let -0.0 pass as 0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(odd[i]));
    }
}

TEST(TtsRequestWriter, WritesSpeedInShortestFormAndLeavesAbsentOptionsOut) {
    EXPECT_EQ(json::encode(TtsRequest{.model = "m", .input = "hi", .voice = "v"}),
              R"({"model":"m","input":"hi","voice":"v"})");
    // 1.1F is not exactly 1.1; widened to double it would print as about 1.10000002. The writer
    // has to pick the shortest text that still reads back as the same float.
    EXPECT_EQ(
        json::encode(TtsRequest{
            .model = "m", .input = "hi", .voice = "v", .response_format = "mp3", .speed = 1.1F}),
        R"({"model":"m","input":"hi","voice":"v","response_format":"mp3","speed":1.1})");
    // JSON has no infinity, so the key stays with null. An empty input is written too, since it is
    // a required member and not an absent option.
    EXPECT_EQ(json::encode(TtsRequest{.model = "m",
                                      .input = "",
                                      .voice = "v",
                                      .speed = std::numeric_limits<float>::infinity()}),
              R"({"model":"m","input":"","voice":"v","speed":null})");
}

TEST(ChunkReceiver, DroppingItMakesTheProducersSendsFailAtOnce) {
    boost::asio::io_context io;
    // With room for one chunk the first send would succeed on an open channel. That it fails as
    // well shows that the dropped receiver closed the channel, not that the buffer was full.
    auto channel = std::make_shared<ChunkChannel>(io.get_executor(), 1);
    std::vector<bool> sent;
    { ChunkReceiver receiver(channel); }
    // The coroutine reaches its captures through the lambda object. That temporary lives until the
    // end of this full expression, so the coroutine has to finish within the call to run().
    trevalo::testing::run(io, [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            // Named, not a temporary: g++ 12 destroys temporaries of a co_await twice.
            ChatResponseChunk chunk{.id = "x"};
            // as_tuple delivers the error as a value. With plain use_awaitable the first failed
            // send would throw and the loop would end before the other two.
            auto [error] =
                co_await channel->async_send(boost::system::error_code{}, std::move(chunk),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
            sent.push_back(!error);
        }
    }());
    EXPECT_EQ(sent, (std::vector<bool>{false, false, false}));
}

TEST(ChunkReceiver, EndsAfterTheDoneChunk) {
    boost::asio::io_context io;
    auto channel = std::make_shared<ChunkChannel>(io.get_executor(), 4);
    // Both chunks fit in the buffer of four, so try_send needs no waiting receiver and can run
    // before the io_context does.
    channel->try_send(boost::system::error_code{}, ChatResponseChunk{.id = "a", .content = "x"});
    channel->try_send(boost::system::error_code{}, ChatResponseChunk{.id = "a", .done = true});
    const auto received =
        trevalo::testing::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            // The test leaves the channel open, so the end has to come from the `done` mark. The
            // done chunk itself is still delivered, which is why two ids are expected.
            ChunkReceiver receiver(channel);
            std::vector<std::string> ids;
            while (auto chunk = co_await receiver.receive()) ids.push_back(chunk->id);
            // Asking again after the end stays at the end.
            if (co_await receiver.receive()) ids.push_back("unexpected");
            co_return ids;
        }());
    EXPECT_EQ(received, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace trevalo::providers
