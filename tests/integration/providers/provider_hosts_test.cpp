/*
 * Checks where an OpenAI-style provider sends its requests and which header values it refuses to
 * send at all. One test builds a provider map from configured keys, routes it through a local fake
 * acting as the HTTPS proxy and then reads back what the fake recorded. The other points single
 * providers straight at a fake and ends by asserting that its log is empty.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fixture.hpp"
#include "openai/provider_map.hpp"

namespace trevalo::providers::testing {
namespace {

// The provider hosts are reached through HTTPS_PROXY, which the fake answers by terminating TLS
// for those hosts with a certificate of the test root (the test build trusts it).
TEST(ProviderHosts, EachKeyGoesToItsOwnHostOverTls) {
    fake_upstream::Options options;
    options.proxy = true;
    auto fake = start_fake(options);
    config::Config config;
    config.openai_api_keys = {"sk-openai"};
    // Two keys give two instances: groq-1, used below, carries the second key, gsk-1, while the
    // single OpenAI key is found under plain "openai".
    config.groq_api_keys = {"gsk-0", "gsk-1"};
    providers::ProviderMap map;
    {
        // The proxy variable has to be in place while the clients are built, because they read it
        // once at that moment; the requests run after this scope has closed.
        ScopedEnvironment scoped(
            ScopedEnvironment::without_proxies({{"HTTPS_PROXY", fake->url()}}));
        map = openai::create_providers(config, guarded());
    }
    asio::io_context io;

    auto answer = run(io, map.at("openai")->chat(chat_request("gpt-x")));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->choices.at(0).message.content, MessageContent{"chunk1 chunk2 chunk3 "});

    auto receiver = run(io, map.at("groq-1")->chat_stream(chat_request("llama")));
    ASSERT_TRUE(receiver);
    const auto chunks = run(io, collect(std::move(*receiver)));
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[0].content, "chunk1 ");
    EXPECT_TRUE(chunks.back().done);
    EXPECT_FALSE(chunks.back().error.has_value());

    const auto requests = fake->log().requests();
    // One entry for each call above, in call order, so index 0 is the OpenAI chat and index 1 the
    // Groq stream.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].tunnel, "api.openai.com:443");
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-openai");
    EXPECT_EQ(requests[1].tunnel, "api.groq.com:443");
    EXPECT_TRUE(requests[1].tls);
    EXPECT_EQ(requests[1].target, "/openai/v1/chat/completions");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer gsk-1");
    EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
}

// A key or any other header value with a control character could split the request; it is
// refused before anything is sent, and its text never shows the value.
TEST(HeaderValues, WithControlCharactersFailEveryOperationBeforeSending) {
    auto fake = start_fake();
    asio::io_context io;
    // The second key needs its explicit length of 4, since a plain literal would end at the NUL
    // and leave the harmless "sk".
    const std::vector<std::string> keys = {"sk\r\nX-Injected: 1", std::string("sk\0x", 4), "sk\x7f",
                                           "sk\n"};
    for (const auto& key : keys) {
        SCOPED_TRACE(::testing::PrintToString(key));
        auto provider = make_provider(base_url(*fake), guarded(), key);
        std::vector<ProviderError> errors;
        // ASSERT_FALSE leaves just this lambda, so an unexpected success marks the test failed
        // without error() being read from a good result.
        auto collect_error = [&](const auto& result) {
            ASSERT_FALSE(result);
            errors.push_back(result.error());
        };
        collect_error(run(io, provider->chat(chat_request("m"))));
        collect_error(run(io, provider->create_embeddings(EmbeddingRequest{"m", {"x"}})));
        collect_error(run(io, provider->create_speech(TtsRequest{"m", "hi", "alloy"})));
        SttRequest upload;
        upload.model = "m";
        collect_error(run(io, provider->create_transcription(upload)));
        for (const auto& error : errors) {
            EXPECT_EQ(error.kind(), ProviderError::Kind::Request);
            EXPECT_EQ(error.to_string(),
                      "Request error: builder error: invalid header value for `Authorization`");
        }

        // Streaming reports the same refusal differently: the call itself succeeds, and the error
        // arrives as the sole chunk with done set.
        auto receiver = run(io, provider->chat_stream(chat_request("m")));
        ASSERT_TRUE(receiver);
        const auto chunks = run(io, collect(std::move(*receiver)));
        const std::vector<ChatResponseChunk> expected = {
            {.error = "Failed to create event source: expected a cloneable request", .done = true}};
        EXPECT_EQ(chunks, expected);
    }
    EXPECT_EQ(fake->log().size(), 0u);
}

}  // namespace
}  // namespace trevalo::providers::testing
