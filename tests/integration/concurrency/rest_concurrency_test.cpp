// The REST router with its whole layer stack on a multi-threaded server, driven by many clients
// at once while keys are issued and revoked, the log filter is swapped and services are replaced.
// Every assertion is on outcomes, never on timing; under ThreadSanitizer the same runs check that
// the shared state is touched safely.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/routers.hpp"
#include "diag/capture.hpp"
#include "integration/concurrency/parallel.hpp"
#include "integration/rest/rest_fixture.hpp"
#include "middleware/apikey.hpp"
#include "middleware/ratelimit.hpp"

namespace trevalo::api::testing {
namespace {

using http::testing::TempDir;
using providers::ChatResponseChunk;
using trevalo::testing::run_parallel;

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kClients = 8;

providers::ChatResponse answer(const std::string& text) {
    providers::ChatResponse response{.id = "chatcmpl-" + text,
                                     .object = "chat.completion",
                                     .created = 1700000000,
                                     .model = "up",
                                     .choices = {},
                                     .usage = providers::Usage{3, 4, 7}};
    response.choices.push_back(providers::ChatChoice{
        .index = 0,
        .message = providers::Message{.role = providers::Role::Assistant,
                                      .content = providers::MessageContent{text}},
        .finish_reason = "stop",
    });
    return response;
}

Script chat_and_stream(const std::string& text) {
    return Script{
        .chat = answer(text),
        .chat_stream = Chunks{ChatResponseChunk{.id = "s1", .content = text + "-a"},
                              ChatResponseChunk{.id = "s1", .content = text + "-b"},
                              ChatResponseChunk{.id = "s1", .finish_reason = "stop"},
                              ChatResponseChunk{.id = "s1", .done = true}},
    };
}

// The REST router as the server builds it, over scripted providers and a key store of its own.
class RestServer {
  public:
    explicit RestServer(const Providers& scripted, config::Config config = unlimited()) {
        state_ = make_state(provider_map(scripted), kModels);
        state_.config->replace(std::move(config));
        auto opened = middleware::ApiKeyManager::open((dir_.path() / "apikeys.db").string());
        if (!opened) throw std::runtime_error("key store: " + opened.error().message);
        state_.api_key_manager = std::make_shared<middleware::ApiKeyManager>(std::move(*opened));
        auto key = state_.api_key_manager->create("load", std::nullopt);
        if (!key) throw std::runtime_error("key: " + key.error().message);
        key_ = *key;
        server_ = std::make_unique<TestServer>(
            [this](http::Router& router, TestServer&) { router = create_rest_router(state_); },
            static_cast<int>(kWorkers));
    }

    // Rate limits far above what the tests send: they are exercised, never reached.
    static config::Config unlimited() {
        config::Config config;
        config.rate_limit_rps = 1e9;
        config.rate_limit_burst = 1'000'000;
        return config;
    }

    AppState& state() { return state_; }
    const std::string& key() const { return key_; }
    std::unique_ptr<Client> connect() const { return std::make_unique<Client>(server_->path()); }

  private:
    TempDir dir_;
    AppState state_;
    std::string key_;
    std::unique_ptr<TestServer> server_;
};

std::string request_bytes(const std::string& method, const std::string& path,
                          const std::string& key, const std::string& client_ip,
                          const std::string& body = "") {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nhost: rest\r\n", method, path);
    if (!key.empty()) head += "authorization: Bearer " + key + "\r\n";
    if (!client_ip.empty()) head += "x-forwarded-for: " + client_ip + "\r\n";
    if (!body.empty()) head += "content-type: application/json\r\n";
    return head + fmt::format("content-length: {}\r\n\r\n", body.size()) + body;
}

Reply round_trip(Client& client, const std::string& bytes) {
    client.send(bytes);
    auto reply = client.read_reply();
    if (!reply) throw std::runtime_error("the connection closed without a reply");
    return std::move(*reply);
}

std::string chat_body(bool stream) {
    return fmt::format(R"({{"model":"chat-m","messages":[{{"role":"user","content":"hi"}}]{}}})",
                       stream ? R"(,"stream":true)" : "");
}

// The text the scripted answer carried, or what was wrong with the reply.
std::string answer_text(const Reply& reply) {
    if (reply.status != 200) return fmt::format("status {}: {}", reply.status, reply.body);
    const auto start = reply.body.find(R"("content":")");
    if (start == std::string::npos) return "no content in " + reply.body;
    const auto from = start + 11;
    return reply.body.substr(from, reply.body.find('"', from) - from);
}

// The streamed events' text joined, "[DONE]" last, or what was wrong with the stream. Events are
// read from the whole body: how they were spread over chunks is the writer's business.
std::string stream_text(const Reply& reply) {
    if (reply.status != 200) return fmt::format("status {}: {}", reply.status, reply.body);
    std::string text;
    std::string_view rest = reply.body;
    while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        if (end == std::string_view::npos) return text + " (unterminated event)";
        const std::string_view event = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (event == "data: [DONE]") {
            text += "[DONE]";
            continue;
        }
        const auto start = event.find(R"("content":")");
        if (start == std::string_view::npos) continue;
        const auto from = start + 11;
        text += std::string(event.substr(from, event.find('"', from) - from)) + " ";
    }
    return text;
}

TEST(RestConcurrency, ManyClientsAtOnceEachGetTheirOwnAnswersAndEveryRequestIsCounted) {
    RestServer rest(scripted({{"openai", {}}, {"groq", chat_and_stream("x")}}));
    constexpr std::size_t kRounds = 12;
    run_parallel(kClients, [&](std::size_t c) {
        // One keep-alive connection per client, a distinct address each, so the limiter and
        // the layers' state see several clients at once.
        const std::string ip = fmt::format("198.51.100.{}", c + 1);
        auto client = rest.connect();
        for (std::size_t round = 0; round < kRounds; ++round) {
            switch (round % 3) {
                case 0: {
                    const auto reply =
                        round_trip(*client, request_bytes("POST", "/v1/chat/completions",
                                                          rest.key(), ip, chat_body(false)));
                    EXPECT_EQ(answer_text(reply), "x");
                    break;
                }
                case 1: {
                    const auto reply =
                        round_trip(*client, request_bytes("POST", "/v1/chat/completions",
                                                          rest.key(), ip, chat_body(true)));
                    EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
                    EXPECT_EQ(stream_text(reply), "x-a x-b [DONE]");
                    break;
                }
                default: {
                    const auto reply =
                        round_trip(*client, request_bytes("GET", "/metrics", "", ip));
                    EXPECT_EQ(reply.status, 200);
                    EXPECT_THAT(reply.body, ::testing::HasSubstr(R"("requests_total":)"));
                    break;
                }
            }
        }
    });

    const std::uint64_t chats = kClients * (2 * kRounds / 3);
    EXPECT_EQ(rest.state().metrics->requests_total(), chats);
    EXPECT_EQ(rest.state().metrics->errors_total(), 0u);
    // A started and a completed record for every chat, none lost to a concurrent append.
    const auto entries = rest.state().operation_logger->entries();
    std::size_t completed = 0;
    for (const auto& entry : entries) {
        if (entry.status == logging::OperationStatus::Completed) ++completed;
    }
    EXPECT_EQ(entries.size(), 2 * chats);
    EXPECT_EQ(completed, chats);
}

TEST(RestConcurrency, ClientsThatLeaveMidStreamDoNotDisturbTheOthers) {
    // Every other client hangs up after the first event of an endless stream, while the rest
    // read whole answers on the same workers.
    RestServer rest(scripted(
        {{"openai", {}},
         {"groq", Script{.chat = answer("y"),
                         .chat_stream = Chunks{ChatResponseChunk{.id = "s1", .content = "first"}},
                         .until_consumer_leaves = true}}}));
    run_parallel(kClients, [&](std::size_t c) {
        for (int round = 0; round < 6; ++round) {
            auto client = rest.connect();
            if (c % 2 == 0) {
                client->send(
                    request_bytes("POST", "/v1/chat/completions", rest.key(), "", chat_body(true)));
                auto head = client->read_head();
                ASSERT_TRUE(head);
                EXPECT_EQ(head->status, 200);
                const auto first = client->read_chunk();
                ASSERT_TRUE(first);
                EXPECT_THAT(*first, ::testing::HasSubstr(R"("content":"first")"));
            } else {
                const auto reply =
                    round_trip(*client, request_bytes("POST", "/v1/chat/completions", rest.key(),
                                                      "", chat_body(false)));
                EXPECT_EQ(answer_text(reply), "y");
            }
        }
    });
    EXPECT_EQ(rest.state().metrics->requests_total(), kClients * 6);
    EXPECT_EQ(rest.state().metrics->errors_total(), 0u);
}

TEST(RestConcurrency, KeysIssuedAndRevokedWhileRequestsAreCheckedTakeEffectAtOnce) {
    RestServer rest(scripted({{"openai", {}}, {"groq", chat_and_stream("k")}}));
    auto& store = *rest.state().api_key_manager;
    constexpr std::size_t kIssuers = 3;
    constexpr int kKeysEach = 8;
    std::atomic<int> issued{0};
    run_parallel(kClients, [&](std::size_t c) {
        auto client = rest.connect();
        if (c < kIssuers) {
            // Each issuer's own key works from the moment create() returns and stops the
            // moment disable() returns, whatever the other threads do meanwhile.
            for (int i = 0; i < kKeysEach; ++i) {
                const auto key = store.create(fmt::format("issuer {}", c), std::nullopt);
                ASSERT_TRUE(key) << key.error().message;
                issued.fetch_add(1);
                const auto allowed =
                    round_trip(*client, request_bytes("GET", "/v1/models", *key, ""));
                EXPECT_EQ(allowed.status, 200) << allowed.body;
                ASSERT_TRUE(store.disable(*key));
                const auto refused =
                    round_trip(*client, request_bytes("GET", "/v1/models", *key, ""));
                EXPECT_EQ(refused.status, 401) << refused.body;
            }
        } else {
            // The long-lived key keeps working and an unknown one keeps failing throughout.
            for (int i = 0; i < 2 * kKeysEach; ++i) {
                const auto known =
                    round_trip(*client, request_bytes("GET", "/v1/models", rest.key(), ""));
                EXPECT_EQ(known.status, 200) << known.body;
                const auto unknown =
                    round_trip(*client, request_bytes("GET", "/v1/models", "sk-unknown", ""));
                EXPECT_EQ(unknown.status, 401);
                EXPECT_THAT(unknown.body, ::testing::HasSubstr("Invalid API key"));
            }
        }
    });
    EXPECT_EQ(issued.load(), static_cast<int>(kIssuers * kKeysEach));
    const auto rows = store.list();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u + kIssuers * kKeysEach);
    std::size_t enabled = 0;
    for (const auto& row : *rows) enabled += row.enabled ? 1 : 0;
    EXPECT_EQ(enabled, 1u);
}

TEST(RestConcurrency, LogFilterSwapsWhileRequestsLogLoseNoRequestAndSettleOnTheLastFilter) {
    diag::ScopedCapture capture(diag::Filter::at_level(diag::LevelFilter::Off));
    RestServer rest(scripted({{"openai", {}}, {"groq", chat_and_stream("l")}}));
    const auto tracing = diag::Filter::parse("http_trace=debug,nimbra_trevalo_lib=info");
    const auto quiet = diag::Filter::parse("off");
    ASSERT_TRUE(tracing && quiet);
    std::atomic<bool> clients_done{false};
    std::atomic<std::size_t> finished{0};
    std::atomic<int> swaps{0};
    run_parallel(kClients + 1, [&](std::size_t c) {
        if (c == kClients) {
            // Swap for as long as the clients run, and at least a few times.
            for (int i = 0; !clients_done.load() || i < 20; ++i) {
                const auto swapped = capture.reload_handle().reload(i % 2 == 0 ? *tracing : *quiet);
                ASSERT_TRUE(swapped) << swapped.error().message;
                swaps.fetch_add(1);
            }
            return;
        }
        auto client = rest.connect();
        for (int round = 0; round < 10; ++round) {
            const auto reply =
                round_trip(*client, request_bytes("POST", "/v1/chat/completions", rest.key(), "",
                                                  chat_body(round % 2 == 1)));
            EXPECT_EQ(reply.status, 200);
        }
        // The last client out stops the swapper.
        if (finished.fetch_add(1) + 1 == kClients) clients_done.store(true);
    });
    EXPECT_GE(swaps.load(), 20);
    // Every recorded event is whole: a known target and a finished line.
    for (const auto& event : capture.events()) {
        EXPECT_TRUE(event.target == diag::kHttpTraceTarget ||
                    event.target.starts_with(diag::kLibraryTarget))
            << event.target;
        EXPECT_FALSE(event.line.empty());
    }

    // Once a swap has returned, it holds for every request that starts afterwards.
    auto client = rest.connect();
    ASSERT_TRUE(capture.reload_handle().reload(*quiet));
    capture.clear();
    EXPECT_EQ(round_trip(*client, request_bytes("GET", "/health", "", "")).status, 200);
    EXPECT_TRUE(capture.events().empty());
    ASSERT_TRUE(capture.reload_handle().reload(*tracing));
    EXPECT_EQ(round_trip(*client, request_bytes("GET", "/health", "", "")).status, 200);
    EXPECT_TRUE(capture.contains("finished processing request"));
}

TEST(RestConcurrency, ServicesReplacedWhileRequestsRunAnswerFromTheOldOrTheNewWhole) {
    // Two provider sets that answer differently; the replacer swaps the chat service (and its
    // registry) back and forth, as an admin reload would, while clients ask.
    const Providers first = scripted({{"openai", {}}, {"groq", chat_and_stream("old")}});
    const Providers second = scripted({{"openai", {}}, {"groq", chat_and_stream("new")}});
    RestServer rest(first);
    auto build = [](const Providers& providers) {
        const AppState fresh = make_state(provider_map(providers), kModels);
        return std::make_pair(fresh.chat_service->copy(), fresh.registry->copy());
    };
    const auto services = std::vector{build(first), build(second)};
    std::atomic<bool> clients_done{false};
    std::atomic<std::size_t> finished{0};
    run_parallel(kClients + 1, [&](std::size_t c) {
        if (c == kClients) {
            for (std::size_t i = 0; !clients_done.load() || i < 20; ++i) {
                const auto& [chat, registry] = services[i % 2];
                rest.state().chat_service->replace(chat);
                rest.state().registry->replace(registry);
            }
            return;
        }
        auto client = rest.connect();
        for (int round = 0; round < 10; ++round) {
            const bool stream = round % 2 == 1;
            const auto reply = round_trip(
                *client,
                request_bytes("POST", "/v1/chat/completions", rest.key(), "", chat_body(stream)));
            if (stream) {
                const std::string text = stream_text(reply);
                EXPECT_TRUE(text == "old-a old-b [DONE]" || text == "new-a new-b [DONE]") << text;
            } else {
                const std::string text = answer_text(reply);
                EXPECT_TRUE(text == "old" || text == "new") << text;
            }
        }
        if (finished.fetch_add(1) + 1 == kClients) clients_done.store(true);
    });
    EXPECT_EQ(rest.state().metrics->requests_total(), kClients * 10);
}

TEST(RestConcurrency, ClientsOverTheirBurstAreRefusedExactlyOnceTheBudgetIsSpent) {
    // A rate far too low to refill during the test: each address gets its burst and no more,
    // however its requests interleave with the other addresses' on the workers.
    config::Config config;
    config.rate_limit_rps = 1e-6;
    config.rate_limit_burst = 5;
    RestServer rest(scripted({{"openai", {}}, {"groq", chat_and_stream("r")}}), config);
    constexpr int kTries = 12;
    std::vector<int> admitted(kClients, 0);
    run_parallel(kClients, [&](std::size_t c) {
        // Two connections per address, so one address's requests also race each other.
        const std::string ip = fmt::format("203.0.113.{}", c / 2 + 1);
        auto client = rest.connect();
        for (int i = 0; i < kTries; ++i) {
            const auto reply = round_trip(*client, request_bytes("GET", "/health", "", ip));
            if (reply.status == 200) {
                ++admitted[c];
            } else {
                EXPECT_EQ(reply.status, 429);
                EXPECT_EQ(reply.body, middleware::kRateLimitExceededBody);
            }
        }
    });
    for (std::size_t address = 0; address < kClients / 2; ++address) {
        EXPECT_EQ(admitted[2 * address] + admitted[2 * address + 1], 5) << "address " << address;
    }
}

}  // namespace
}  // namespace trevalo::api::testing
