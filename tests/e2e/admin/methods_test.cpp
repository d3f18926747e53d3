// The admin methods that read the server's state, through the binary: information and
// configuration, the operation log filled by real REST requests, the log level, the metrics and
// the two self-description documents.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;

// Three of the four models have an openai backend, so a gateway with only an openai key serves
// three; elsewhere needs a sambanova key, which no test using this map sets. Requests for
// chat-bad, whose model_id ends in +fail-500, are expected to come back as 500.
constexpr const char* kLoggedModels = R"(models:
  chat-ok:
    display_name: Chat
    backends:
      - {provider: openai, model_id: "gpt", priority: 1, input_cost: 1, output_cost: 2}
  chat-bad:
    display_name: Broken
    backends:
      - {provider: openai, model_id: "gpt+fail-500", priority: 1, input_cost: 1, output_cost: 2}
  embed:
    display_name: Embed
    capabilities: [embedding]
    backends:
      - {provider: openai, model_id: "embed", priority: 1, input_cost: 1, output_cost: 1}
  elsewhere:
    display_name: Not served
    backends:
      - {provider: sambanova, model_id: "m", priority: 1, input_cost: 1, output_cost: 1}
)";

// The name is pasted in unescaped, so it must hold no quote or backslash.
std::string chat_body(const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})";
}

// Ids keep the order of the reply, so comparing them checks the sorting as well as the selection.
// A reply without logs makes at() throw, which fails the test.
std::vector<std::uint64_t> log_ids(const json& result) {
    std::vector<std::uint64_t> out;
    for (const auto& entry : result.at("logs")) out.push_back(entry.at("id").get<std::uint64_t>());
    return out;
}

TEST(AdminInfoE2E, InfoAndConfigDescribeTheConfigurationWithoutSecrets) {
    {
        // The inner block destroys this gateway, which is given no settings, before the configured
        // one below is built.
        AdminGateway gateway;
        json info = gateway.result("info");
        EXPECT_TRUE(info.at("uptime_seconds").is_number_unsigned());
        // The uptime differs from run to run; with it gone the rest can be compared as a whole, so
        // an additional member would fail too.
        info.erase("uptime_seconds");
        EXPECT_EQ(info, json::parse(R"({"model_count":0,"providers":[],)"
                                    R"("routing_strategy":"cheapest","version":"0.1.0"})"));
        EXPECT_EQ(gateway.result("config.get"),
                  json::parse(R"({"host":"127.0.0.1","port":3385,"providers":[],)"
                              R"("rate_limit_burst":10,"rate_limit_rps":20.0,)"
                              R"("routing_strategy":"cheapest"})"));
    }
    // The mixed forms are deliberate inputs: three comma-separated keys, one after a space, must
    // count as 3, and BeSt must come back as best. The rate inf must come back as null, since JSON
    // has no infinity.
    AdminGateway gateway({.environment = {{"OPENAI_API_KEYS", "sk-one, sk-two,sk-three"},
                                          {"GROQ_API_KEY", "gsk-only"},
                                          {"ROUTING_STRATEGY", "BeSt"},
                                          {"RATE_LIMIT_RPS", "inf"},
                                          {"RATE_LIMIT_BURST", "5"},
                                          {"PORT", "8080"}},
                          .models = kLoggedModels});
    const json first = gateway.result("info", json{{"ignored", true}});
    // JSON arrays compare in order, so openai has to come before groq.
    EXPECT_EQ(first.at("providers"), json::parse(R"(["openai","groq"])"));
    EXPECT_EQ(first.at("model_count"), 3) << "the sambanova model has no key";
    EXPECT_EQ(first.at("routing_strategy"), "best");
    // The raw reply is compared as text because parsing would hide the order of the members.
    const Reply config = gateway.post_rpc(R"({"jsonrpc":"2.0","method":"config.get","id":1})",
                                          AdminGateway::bearer(kStaticToken));
    EXPECT_EQ(config.body,
              R"({"jsonrpc":"2.0","id":1,"result":{"host":"127.0.0.1","port":8080,"providers":)"
              R"([{"key_count":3,"name":"openai"},{"key_count":1,"name":"groq"}],)"
              R"("rate_limit_burst":5,"rate_limit_rps":null,"routing_strategy":"best"}})");
    // One search covers both providers, because gsk-only contains sk- as well.
    EXPECT_EQ(config.body.find("sk-"), std::string::npos);
    // Both calls can fall within the same second, so equal values have to pass.
    EXPECT_GE(gateway.result("info").at("uptime_seconds"), first.at("uptime_seconds"));
}

// GoogleTest builds a new fixture object for each test, so each one gets its own gateway, and its
// log ids start at 1 again.
class AdminLogsE2E : public ::testing::Test {
  protected:
    AdminLogsE2E()
        : gateway_({.environment = {{"OPENAI_API_KEY", "sk-upstream"}},
                    .models = kLoggedModels,
                    .upstream = true}) {}

    // Records 1-6: chat-ok started/completed, chat-bad started/failed, embed started/completed.
    void fill_log() {
        // The requests run one after another and each leaves two records, which fixes the ids: 1
        // and 2 here, 3 and 4 for chat-bad, 5 and 6 for the embedding. Reordering them would break
        // the id lists in the tests.
        EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-ok")).status, 200);
        EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-bad")).status, 500);
        EXPECT_EQ(
            gateway_.rest("POST", "/v1/embeddings", R"({"model":"embed","input":"x"})").status,
            200);
    }

    AdminGateway gateway_;
};

TEST_F(AdminLogsE2E, GetFiltersBeforeTheLimitAndStreamPollsAcrossAClear) {
    fill_log();
    // A null params stands for a call without params; ids are the expected records, newest first.
    struct Case {
        std::string name;
        json params;
        std::vector<std::uint64_t> ids;
    };
    // Only a non-negative whole number acts as a limit: 0 returns nothing, while -1 and 2.5 are
    // ignored. A filter of the wrong type is ignored too, and text must match exactly, capitals
    // included. For the case that joins both, the chat records are 4, 3, 2, 1 and the limit of 2
    // leaves 4 and 3; limiting first would keep 6 and 5, both embeddings, and return nothing.
    const std::vector<Case> cases = {
        {"no params", nullptr, {6, 5, 4, 3, 2, 1}},
        {"limit 3", {{"limit", 3}}, {6, 5, 4}},
        {"limit 0", {{"limit", 0}}, {}},
        {"negative limit", {{"limit", -1}}, {6, 5, 4, 3, 2, 1}},
        {"fractional limit", {{"limit", 2.5}}, {6, 5, 4, 3, 2, 1}},
        {"huge limit", {{"limit", 18446744073709551615ull}}, {6, 5, 4, 3, 2, 1}},
        {"failed chats", {{"operation", "chat"}, {"status", "failed"}}, {4}},
        {"status in capitals", {{"status", "Failed"}}, {}},
        {"model as a number is no filter", {{"model", 5}}, {6, 5, 4, 3, 2, 1}},
        {"filter before the limit", {{"operation", "chat"}, {"limit", 2}}, {4, 3}},
        {"model", {{"model", "embed"}}, {6, 5}},
        {"empty ip matches", {{"ip", ""}}, {6, 5, 4, 3, 2, 1}},
        {"other ip matches nothing", {{"ip", "127.0.0.1"}}, {}},
        {"params not an object", json::array({json{{"limit", 1}}}), {6, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_ids(gateway_.result(
                      "logs.get", c.params.is_null() ? std::nullopt : std::optional(c.params))),
                  c.ids);
    }
    // A record as the log holds it: every member sorted, failures with their text.
    const json failed = gateway_.result("logs.get", json{{"status", "failed"}}).at("logs").at(0);
    EXPECT_EQ(failed.at("operation"), "chat");
    EXPECT_EQ(failed.at("model"), "chat-bad");
    EXPECT_EQ(failed.at("ip"), "");
    EXPECT_TRUE(failed.at("duration_ms").is_number_unsigned());
    const Reply raw =
        gateway_.post_rpc(R"({"jsonrpc":"2.0","method":"logs.get","params":{"limit":1},"id":1})",
                          AdminGateway::bearer(kStaticToken));
    EXPECT_TRUE(
        raw.body.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"logs":[{"duration_ms":)"))
        << raw.body;

    // The stream runs oldest first, the reverse of logs.get, and without since_id it starts at the
    // first record held.
    EXPECT_EQ(log_ids(gateway_.result("logs.stream")),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    // since_id is exclusive: 4 returns 5 and 6, so a poller passes the last id it has seen.
    EXPECT_EQ(log_ids(gateway_.result("logs.stream", json{{"since_id", 4}})),
              (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(log_ids(gateway_.result("logs.stream", json{{"since_id", 6}})),
              std::vector<std::uint64_t>{});
    // A since_id sent as text is ignored, so all six records come back instead of two.
    EXPECT_EQ(log_ids(gateway_.result("logs.stream", json{{"since_id", "4"}})).size(), 6u);

    EXPECT_EQ(gateway_.result("logs.clear", json{{"ignored", 1}}), (json{{"success", true}}));
    EXPECT_EQ(log_ids(gateway_.result("logs.get")), std::vector<std::uint64_t>{});
    EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-ok")).status, 200);
    // A poller still holding 6 from before the clear gets the new records. Had the ids restarted
    // at 1, the new pair would be 1 and 2 and this call would miss them.
    EXPECT_EQ(log_ids(gateway_.result("logs.stream", json{{"since_id", 6}})),
              (std::vector<std::uint64_t>{7, 8}))
        << "ids go on after a clear";
}

TEST_F(AdminLogsE2E, AdminMethodsLeaveNoTraceInMetricsOrTheLog) {
    fill_log();
    const json metrics = gateway_.result("metrics.get");
    // Requests are counted, not records: six log records stand for three requests, one of them
    // failed. The empty ip is not counted as an address.
    EXPECT_EQ(metrics, json::parse(R"({"errors_total":1,"requests_total":3,"unique_ips":0})"));
    // The replies are not examined, since no.such.method is there to be refused; only the counters
    // and the log afterwards matter. logs.clear has to stay out of this list, as it would empty
    // the log checked below.
    for (const char* method :
         {"health", "rpc.health", "info", "config.get", "metrics.detailed", "logs.get",
          "logs.stream", "logs.get_level", "rpc.discover", "mcp.health", "no.such.method"}) {
        gateway_.call(method);
    }
    EXPECT_EQ(gateway_.result("metrics.get"), metrics);
    EXPECT_EQ(gateway_.result("metrics.detailed"),
              json::parse(R"({"errors_total":1,"ip_stats":[],"requests_total":3,"unique_ips":0})"));
    EXPECT_EQ(log_ids(gateway_.result("logs.stream")).size(), 6u);
    EXPECT_EQ(gateway_.result("mcp.health"),
              json::parse(R"({"server_count":0,"status":"no_servers","tool_count":0})"));
}

TEST_F(AdminLogsE2E, SetLevelReplacesTheFilterAtOnce) {
    auto& server = gateway_.server();
    EXPECT_EQ(gateway_.result("logs.get_level"), (json{{"level", "info"}}))
        << "whatever filter the process started with";
    // Level names are case-sensitive, unlike ROUTING_STRATEGY, and the refused value is quoted in
    // the message.
    const json refused = gateway_.call("logs.set_level", json{{"level", "DEBUG"}});
    EXPECT_EQ(refused.at("error"),
              json::parse(R"({"code":-32602,"message":"Invalid level 'DEBUG'. Must be one of: )"
                          R"([\"error\", \"warn\", \"info\", \"debug\", \"trace\"]"})"));
    // A missing level, a level that is not text and params that are not an object all get the same
    // answer.
    for (const json& params : {json::object(), json{{"level", 5}}, json::array({"warn"})}) {
        EXPECT_EQ(gateway_.call("logs.set_level", params).at("error"),
                  json::parse(R"({"code":-32602,"message":"'level' parameter required"})"));
    }
    // None of the refused calls has changed the level.
    EXPECT_EQ(gateway_.result("logs.get_level"), (json{{"level", "info"}}));

    // Under the starting filter the server's own ERROR line is written.
    std::size_t cursor = server.lines().size();
    // The cursor was taken before this request, so an older line cannot satisfy the wait. The wait
    // is an ASSERT because the later checks that this line is absent prove nothing unless it
    // appears here first.
    EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-bad")).status, 500);
    ASSERT_TRUE(server.wait_for_line_from(cursor, "Chat error"));

    EXPECT_EQ(gateway_.result("logs.set_level", (json{{"level", "warn"}})),
              json::parse(R"({"level":"warn","success":true})"));
    EXPECT_EQ(gateway_.result("logs.get_level"), (json{{"level", "warn"}}));
    // A refused signed token writes a WARN line of the library: the marker that everything
    // logged before it has been read. Returns the marker line's index.
    const auto marker = [&](std::size_t from) {
        // The marker relies on a WARN line, so it works at warn and trace but would not show at
        // level error.
        gateway_.post_rpc(R"({"jsonrpc":"2.0","method":"health"})",
                          AdminGateway::bearer("not-a-token"));
        const auto at = server.wait_for_line_from(from, "JWT validation failed");
        // ASSERT_TRUE cannot be used in a lambda that returns a value. If the marker is missing,
        // the test is marked failed and the line count is returned, which still gives the loops an
        // end.
        EXPECT_TRUE(at);
        return at.value_or(server.lines().size());
    };
    // Everything up to the first marker is skipped, as it may date from before the change of
    // level. With the marker at index 40, the lines of the next request start at 41 and end before
    // the second marker.
    cursor = marker(cursor) + 1;
    EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-bad")).status, 500);
    std::size_t end = marker(cursor);
    for (std::size_t i = cursor; i < end; ++i) {
        EXPECT_EQ(server.lines()[i].find("processing request"), std::string::npos)
            << "no debug trace at warn: " << server.lines()[i];
        // An ERROR line would pass a plain warn threshold, and this one was written under the
        // starting filter. Its absence shows that the whole filter was replaced, not just its
        // level.
        EXPECT_EQ(server.lines()[i].find("Chat error"), std::string::npos)
            << "the server's own targets are off: " << server.lines()[i];
    }

    EXPECT_EQ(gateway_.result("logs.set_level", json{{"level", "trace"}}).at("level"), "trace");
    // Searching from end + 1 steps over the previous marker, which would otherwise be found again.
    cursor = marker(end + 1) + 1;
    EXPECT_EQ(gateway_.rest("POST", "/v1/chat/completions", chat_body("chat-bad")).status, 500);
    end = marker(cursor);
    bool traced = false;
    for (std::size_t i = cursor; i < end; ++i) {
        // One matching line is enough here, whereas the absence of Chat error must hold for every
        // line in the range.
        traced =
            traced || server.lines()[i].find("finished processing request") != std::string::npos;
        EXPECT_EQ(server.lines()[i].find("Chat error"), std::string::npos)
            << "not even at trace: " << server.lines()[i];
    }
    EXPECT_TRUE(traced);
}

TEST(AdminDocumentsE2E, BothDocumentsAreServedWithoutCredentials) {
    AdminGateway gateway;
    // Binary mode prevents newline translation, which the comparison byte for byte depends on.
    std::ifstream file(TREVALO_OPENRPC_FILE, std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(file), {}};
    // A file that could not be opened also reads as empty, so the test stops here instead of
    // comparing against nothing.
    ASSERT_FALSE(stored.empty());

    const Reply document = gateway.admin("GET", "/openrpc.json", "");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.headers.get("content-type"), "application/json");
    EXPECT_EQ(document.body, stored) << "byte for byte";

    const Reply discover = gateway.post_rpc(R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})",
                                            AdminGateway::bearer(kStaticToken));
    EXPECT_TRUE(discover.body.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"components":)"))
        << "members sorted";
    // This route sorts the members, so its text may differ from the stored file and only the
    // parsed values are compared.
    EXPECT_EQ(json::parse(discover.body).at("result"), json::parse(stored));

    const Reply discovery = gateway.admin("GET", "/.well-known/nimbraservice.json", "");
    EXPECT_EQ(discovery.status, 200);
    EXPECT_EQ(discovery.body,
              R"({"description":"JSON-RPC 2.0 admin interface and OpenAI-compatible API for )"
              R"(Trevalo","name":"nimbra_trevalo_server","protocol":"openrpc","socket":"rpc",)"
              R"("title":"Trevalo Server","version":"0.1.0"})");
}

}  // namespace
}  // namespace trevalo::e2e::admin
