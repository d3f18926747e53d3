#pragma once

// An OpenAIProvider against the in-process fake upstream over loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_upstream/server.hpp"
#include "openai/openai_provider.hpp"
#include "support/run.hpp"
#include "support/upstream/environment.hpp"
#include "support/upstream/test_roots.hpp"
#include "text/ascii.hpp"

namespace trevalo::providers::testing {

namespace asio = boost::asio;
using openai::OpenAIProvider;
using trevalo::testing::run;
using upstream::testing::ScopedEnvironment;

inline constexpr std::string_view kTestKey = "sk-test-key";

// Turns a would-be hang into a failure; never reached by a passing test.
inline upstream::ClientOptions guarded() {
    upstream::ClientOptions options = upstream::testing::test_client_options();
    options.total_timeout = std::chrono::seconds(60);
    return options;
}

// Short enough that the hang and stall directives end quickly, long enough for any loopback
// answer.
inline upstream::ClientOptions short_limit() {
    upstream::ClientOptions options = upstream::testing::test_client_options();
    options.total_timeout = std::chrono::milliseconds(500);
    return options;
}

inline std::unique_ptr<fake_upstream::FakeUpstream> start_fake(
    fake_upstream::Options options = {}) {
    auto fake = fake_upstream::FakeUpstream::start(std::move(options));
    if (!fake) throw std::runtime_error(fake.error());
    return std::move(*fake);
}

// Built with the machine's proxy settings removed (plus `environment`), as the client reads
// them once when it is made.
inline std::shared_ptr<const OpenAIProvider> make_provider(
    std::string base_url, upstream::ClientOptions options = guarded(),
    std::string key = std::string(kTestKey), ScopedEnvironment::Changes environment = {}) {
    ScopedEnvironment scoped(ScopedEnvironment::without_proxies(std::move(environment)));
    return std::make_shared<const OpenAIProvider>("openai", std::move(key), std::move(base_url),
                                                  options);
}

inline std::string base_url(fake_upstream::FakeUpstream& fake) {
    return fake.url() + "/v1";
}

inline ChatRequest chat_request(std::string model) {
    ChatRequest request;
    request.model = std::move(model);
    request.messages.push_back(Message{Role::User, MessageContent{"hi"}});
    return request;
}

inline std::size_t header_count(const fake_upstream::RecordedRequest& request,
                                std::string_view name) {
    std::size_t count = 0;
    for (const auto& [key, value] : request.headers) {
        count += text::iequals(key, name) ? 1 : 0;
    }
    return count;
}

// Every chunk of a stream up to its end.
inline asio::awaitable<std::vector<ChatResponseChunk>> collect(ChunkReceiver receiver) {
    std::vector<ChatResponseChunk> chunks;
    while (auto chunk = co_await receiver.receive()) chunks.push_back(std::move(*chunk));
    co_return chunks;
}

inline asio::awaitable<std::vector<ChatResponseChunk>> stream_all(
    std::shared_ptr<const OpenAIProvider> provider, ChatRequest request) {
    auto receiver = co_await provider->chat_stream(std::move(request));
    if (!receiver) throw std::runtime_error("chat_stream failed: " + receiver.error().to_string());
    co_return co_await collect(std::move(*receiver));
}

}  // namespace trevalo::providers::testing
