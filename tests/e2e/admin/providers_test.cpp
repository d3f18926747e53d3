// The provider-key methods through the binary: the masked listing, the parameter checks, the home
// .env file after each change, and the rebuild that puts a change into service at once, seen
// from the keys the fake upstream receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;

constexpr const char* kProviderModels = R"(models:
  chat-openai:
    display_name: OpenAI chat
    backends:
      - {provider: openai, model_id: "gpt", priority: 1, input_cost: 1, output_cost: 2}
  chat-groq:
    display_name: Groq chat
    backends:
      - {provider: groq, model_id: "llama", priority: 1, input_cost: 1, output_cost: 2}
)";

constexpr const char* kFirst = "sk-first-000000000000000000000001";
constexpr const char* kSecond = "sk-second-00000000000000000000002";
constexpr const char* kGroq = "gsk_groq-0000000000000000000000003";

fs::path env_file(const Sandbox& sandbox) {
    return sandbox.home() / "nimbra/var/nimbra_trevalo/.env";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json add_key(const AdminGateway& gateway, const std::string& provider, const std::string& key) {
    return gateway.call("providers.add_key", json{{"provider", provider}, {"key", key}});
}

json remove_key(const AdminGateway& gateway, const std::string& provider, std::uint64_t index) {
    return gateway.call("providers.remove_key", json{{"provider", provider}, {"key_index", index}});
}

json changed(std::size_t key_count) {
    return json{
        {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"key_count", key_count}, {"success", true}}}};
}

json error(int code, const std::string& message) {
    return json{{"code", code}, {"message", message}};
}

// The upstream key a REST chat on `model` was sent with, or nothing when the gateway answered it
// without reaching the upstream.
std::optional<std::string> chat_key(const AdminGateway& gateway, const std::string& model) {
    auto& log = gateway.upstream()->log();
    const std::size_t before = log.size();
    const Reply reply =
        gateway.rest("POST", "/v1/chat/completions",
                     R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})");
    if (log.size() == before) {
        EXPECT_NE(reply.status, 200) << reply.body;
        return std::nullopt;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto requests = log.requests();
    const auto authorization = requests.back().header("authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return std::string();
    return std::string(authorization->substr(7));
}

json provider_entry(const std::string& name, const std::vector<std::string>& shown) {
    return json{{"configured", !shown.empty()},
                {"key_count", shown.size()},
                {"keys", shown},
                {"name", name}};
}

TEST(ProvidersE2E, ListShowsEveryProviderInOrderWithMaskedKeys) {
    const struct {
        std::string key;
        std::string shown;
    } cases[] = {
        {"q1w", "***"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "******"},           // one star per byte, not per character
        {"123456789012345678901", std::string(21, '*')},  // too short to show its ends
        {"1234567890123456789012", "1234567...9012"},
        {"sk-proj-abcdefghijklmnopqrstuvwxyz012", "sk-proj...z012"},
        {"abcdefg\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xachijk",
         "abcdefg...hijk"},
        {"123456\xc3\xa9xxxxxxxxxxxxxxxx",
         std::string(24, '*')},  // the cut would split a character
    };
    std::string list;
    std::vector<std::string> shown;
    for (const auto& c : cases) {
        list += (list.empty() ? "" : ",") + c.key;
        shown.push_back(c.shown);
    }
    AdminGateway gateway({.environment = {{"OPENAI_API_KEYS", list}, {"GROQ_API_KEY", kGroq}}});
    const json expected = {
        {"providers",
         {provider_entry("openai", shown), provider_entry("openrouter", {}),
          provider_entry("groq", {"gsk_gro...0003"}), provider_entry("sambanova", {})}}};
    for (const json& params : {json::object(), json{{"provider", "groq"}}, json::array({1})}) {
        EXPECT_EQ(gateway.result("providers.list", params), expected) << params;
    }
    const Reply raw = gateway.post_rpc(R"({"jsonrpc":"2.0","method":"providers.list","id":1})",
                                       AdminGateway::bearer(kStaticToken));
    for (const auto& c : cases) EXPECT_EQ(raw.body.find(c.key), std::string::npos) << c.key;
    EXPECT_EQ(raw.body.find(kGroq), std::string::npos);
}

TEST(ProvidersE2E, RefusedParametersChangeNothing) {
    AdminGateway gateway({.environment = {{"OPENAI_API_KEY", kFirst}}});
    const json before = gateway.result("providers.list");
    const std::string refused_key =
        "Key must not contain commas, white space or control characters";
    const struct {
        std::string method;
        json params;
        std::string message;
    } cases[] = {
        {"providers.add_key", json::object(), "'provider' parameter required"},
        {"providers.add_key", {{"key", "k"}}, "'provider' parameter required"},
        {"providers.add_key", {{"provider", 1}, {"key", "k"}}, "'provider' parameter required"},
        {"providers.add_key", json::array({"openai", "k"}), "'provider' parameter required"},
        {"providers.add_key", {{"provider", "nope"}}, "'key' parameter required"},
        {"providers.add_key",
         {{"provider", "openai"}, {"key", nullptr}},
         "'key' parameter required"},
        {"providers.add_key",
         {{"provider", "OpenAI"}, {"key", "k"}},
         R"(Unknown provider 'OpenAI'. Known: ["openai", "openrouter", "groq", "sambanova"])"},
        {"providers.add_key",
         {{"provider", "nope"}, {"key", " "}},
         R"(Unknown provider 'nope'. Known: ["openai", "openrouter", "groq", "sambanova"])"},
        {"providers.add_key", {{"provider", "openai"}, {"key", ""}}, "Key must not be empty"},
        {"providers.add_key",
         {{"provider", "openai"}, {"key", " \t\r\n\xe3\x80\x80"}},
         "Key must not be empty"},
        {"providers.add_key", {{"provider", "openai"}, {"key", "sk-a,sk-b"}}, refused_key},
        {"providers.add_key", {{"provider", "openai"}, {"key", " sk-a sk-b "}}, refused_key},
        {"providers.add_key", {{"provider", "openai"}, {"key", "sk-a\tb"}}, refused_key},
        {"providers.add_key",
         {{"provider", "openai"},
          {"key",
           "sk-a\xc2\xa0"
           "b"}},
         refused_key},
        {"providers.add_key",
         {{"provider", "openai"},
          {"key",
           "sk-a\xe2\x80\xa8"
           "b"}},
         refused_key},
        {"providers.add_key",
         {{"provider", "openai"}, {"key", std::string("sk-a\0b", 6)}},
         refused_key},
        {"providers.add_key", {{"provider", "openai"}, {"key", "sk-a\x7f"}}, refused_key},
        {"providers.add_key", {{"provider", "openai"}, {"key", "sk-a\x01"}}, refused_key},
        {"providers.add_key", {{"provider", "openai"}, {"key", "sk-a\xc2\x9b"}}, refused_key},
        {"providers.remove_key", json::object(), "'provider' parameter required"},
        {"providers.remove_key", {{"key_index", 0}}, "'provider' parameter required"},
        {"providers.remove_key", {{"provider", "openai"}}, "'key_index' parameter required"},
        {"providers.remove_key", {{"provider", "nope"}}, "'key_index' parameter required"},
        {"providers.remove_key",
         {{"provider", "openai"}, {"key_index", 1.0}},
         "'key_index' parameter required"},
        {"providers.remove_key",
         {{"provider", "openai"}, {"key_index", -1}},
         "'key_index' parameter required"},
        {"providers.remove_key",
         {{"provider", "openai"}, {"key_index", "0"}},
         "'key_index' parameter required"},
        {"providers.remove_key",
         {{"provider", "Groq"}, {"key_index", 0}},
         "Unknown provider 'Groq'"},
        {"providers.remove_key",
         {{"provider", "groq"}, {"key_index", 0}},
         "Index 0 out of range (provider has 0 keys)"},
        {"providers.remove_key",
         {{"provider", "openai"}, {"key_index", 1}},
         "Index 1 out of range (provider has 1 keys)"},
        {"providers.remove_key",
         {{"provider", "openai"}, {"key_index", 18446744073709551615ull}},
         "Index 18446744073709551615 out of range (provider has 1 keys)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        const json reply = gateway.call(c.method, c.params);
        EXPECT_EQ(reply.value("error", json()), error(-32602, c.message));
        EXPECT_FALSE(reply.contains("result"));
    }
    // An index with an exponent, written into the body as it stands.
    const Reply fraction =
        gateway.post_rpc(R"({"jsonrpc":"2.0","method":"providers.remove_key","params":)"
                         R"({"provider":"openai","key_index":0e0},"id":1})",
                         AdminGateway::bearer(kStaticToken));
    EXPECT_EQ(json::parse(fraction.body).at("error"),
              error(-32602, "'key_index' parameter required"));
    EXPECT_EQ(gateway.result("providers.list"), before);
    EXPECT_FALSE(fs::exists(env_file(gateway.sandbox())));
}

TEST(ProvidersE2E, ChangesReachTheEnvFileAndTheNextRequestAtOnce) {
    const std::string others = "# set by hand\nUNRELATED=kept\n";
    AdminGateway gateway(
        {.models = kProviderModels, .upstream = true, .prepare = [&](const Sandbox& sandbox) {
             fs::create_directories(env_file(sandbox).parent_path());
             std::ofstream(env_file(sandbox)) << others;
         }});
    const fs::path file = env_file(gateway.sandbox());
    EXPECT_EQ(gateway.result("providers.list").at("providers").at(0), provider_entry("openai", {}));
    EXPECT_EQ(chat_key(gateway, "chat-openai"), std::nullopt) << "no openai key yet";

    EXPECT_EQ(add_key(gateway, "openai", std::string("  ") + kFirst + "\n"), changed(1));
    EXPECT_EQ(read_text(file), others + "OPENAI_API_KEYS=" + kFirst + "\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kFirst) << "trimmed, and in service at once";

    EXPECT_EQ(add_key(gateway, "openai", kSecond), changed(2));
    EXPECT_EQ(add_key(gateway, "openai", kFirst), changed(3)) << "a repeated key is added again";
    EXPECT_EQ(gateway.result("providers.list").at("providers").at(0),
              provider_entry("openai", {"sk-firs...0001", "sk-seco...0002", "sk-firs...0001"}));
    EXPECT_EQ(read_text(file),
              others + "OPENAI_API_KEYS=" + kFirst + "," + kSecond + "," + kFirst + "\n");
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kFirst);

    // The keys behind a removed one move up.
    EXPECT_EQ(remove_key(gateway, "openai", 0), changed(2));
    EXPECT_EQ(read_text(file), others + "OPENAI_API_KEYS=" + kSecond + "," + kFirst + "\n");
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kSecond);
    EXPECT_EQ(remove_key(gateway, "openai", 1), changed(1));
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kSecond);
    EXPECT_EQ(remove_key(gateway, "openai", 0), changed(0));
    EXPECT_EQ(read_text(file), others) << "an empty list leaves no line";
    EXPECT_EQ(chat_key(gateway, "chat-openai"), std::nullopt);
    EXPECT_EQ(gateway.result("info").at("model_count"), 0);
}

TEST(ProvidersE2E, AFailedEnvRewriteLeavesEverythingAsItWas) {
    AdminGateway gateway(
        {.environment = {{"OPENAI_API_KEY", kFirst}}, .models = kProviderModels, .upstream = true});
    // The .env file's folder is a regular file: the rewrite cannot create it.
    const fs::path blocker = env_file(gateway.sandbox()).parent_path();
    ASSERT_FALSE(fs::exists(blocker));
    fs::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "in the way\n";
    const json before = gateway.result("providers.list");
    const struct {
        std::string method;
        json params;
    } attempts[] = {
        {"providers.add_key", {{"provider", "openai"}, {"key", kSecond}}},
        {"providers.remove_key", {{"provider", "openai"}, {"key_index", 0}}},
        {"providers.add_key", {{"provider", "groq"}, {"key", kGroq}}},
    };
    for (const auto& attempt : attempts) {
        const json reply = gateway.call(attempt.method, attempt.params);
        SCOPED_TRACE(reply.dump());
        EXPECT_EQ(reply.at("error").at("code"), -32603);
        EXPECT_TRUE(reply.at("error").at("message").get<std::string>().starts_with(
            "Failed to save .env: "));
        EXPECT_GT(reply.at("error").at("message").get<std::string>().size(), 21u);
        EXPECT_EQ(gateway.result("providers.list"), before);
        EXPECT_EQ(chat_key(gateway, "chat-openai"), kFirst);
        EXPECT_EQ(chat_key(gateway, "chat-groq"), std::nullopt);
    }
    EXPECT_EQ(gateway.result("config.get").at("providers"),
              json::parse(R"([{"key_count":1,"name":"openai"}])"));

    // Once the file can be written, only the successful change is in it and in service.
    fs::remove(blocker);
    EXPECT_EQ(add_key(gateway, "openai", kSecond), changed(2));
    EXPECT_EQ(read_text(env_file(gateway.sandbox())),
              std::string("OPENAI_API_KEYS=") + kFirst + "," + kSecond + "\n");
    EXPECT_EQ(remove_key(gateway, "openai", 0), changed(1));
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kSecond);
}

TEST(ProvidersE2E, AFailedRebuildKeepsTheChangeUntilTheNextOneServesIt) {
    AdminGateway gateway({.environment = {{"OPENAI_API_KEYS", std::string(kFirst) + "," + kSecond}},
                          .models = kProviderModels,
                          .upstream = true});
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kFirst);
    const fs::path models = gateway.sandbox().models();
    fs::remove(models);
    const json reply = remove_key(gateway, "openai", 0);
    EXPECT_EQ(
        reply.value("error", json()),
        error(-32603, "Failed to load registry: Failed to read config file: " + models.string()));
    EXPECT_EQ(gateway.result("providers.list").at("providers").at(0),
              provider_entry("openai", {"sk-seco...0002"}));
    EXPECT_EQ(read_text(env_file(gateway.sandbox())),
              std::string("OPENAI_API_KEYS=") + kSecond + "\n");
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kFirst) << "the services keep the old providers";

    // A change of another provider rebuilds from the whole configuration.
    std::ofstream(models) << kProviderModels;
    EXPECT_EQ(add_key(gateway, "groq", kGroq), changed(1));
    EXPECT_EQ(chat_key(gateway, "chat-openai"), kSecond);
    EXPECT_EQ(chat_key(gateway, "chat-groq"), kGroq);
    EXPECT_EQ(gateway.result("info").at("model_count"), 2);
}

TEST(ProvidersE2E, OverlappingChangesEndWithEveryChangeInService) {
    AdminGateway gateway({.models = kProviderModels, .upstream = true});
    // Two clients change two providers at once; each change must survive the other's rebuild.
    const auto at_once = [&](const std::string& method, const json& openai, const json& groq) {
        std::latch start(2);
        json replies[2];
        const auto client = [&](int slot, const json& params) {
            start.arrive_and_wait();
            replies[slot] = gateway.call(method, params);
        };
        std::thread first(client, 0, openai);
        std::thread second(client, 1, groq);
        first.join();
        second.join();
        return std::vector<json>{replies[0], replies[1]};
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string openai = kFirst + std::to_string(round);
        const std::string groq = kGroq + std::to_string(round);
        EXPECT_EQ(at_once("providers.add_key", {{"provider", "openai"}, {"key", openai}},
                          {{"provider", "groq"}, {"key", groq}}),
                  (std::vector<json>{changed(1), changed(1)}));
        EXPECT_EQ(chat_key(gateway, "chat-openai"), openai);
        EXPECT_EQ(chat_key(gateway, "chat-groq"), groq);
        const json info = gateway.result("info");
        EXPECT_EQ(info.at("providers"), json::parse(R"(["openai","groq"])"));
        EXPECT_EQ(info.at("model_count"), 2);
        EXPECT_EQ(
            gateway.result("config.get").at("providers"),
            json::parse(R"([{"key_count":1,"name":"openai"},{"key_count":1,"name":"groq"}])"));
        const json listed = gateway.result("providers.list").at("providers");
        EXPECT_EQ(listed.at(0).at("key_count"), 1);
        EXPECT_EQ(listed.at(2).at("key_count"), 1);

        EXPECT_EQ(at_once("providers.remove_key", {{"provider", "openai"}, {"key_index", 0}},
                          {{"provider", "groq"}, {"key_index", 0}}),
                  (std::vector<json>{changed(0), changed(0)}));
        EXPECT_EQ(gateway.result("info").at("model_count"), 0);
        EXPECT_EQ(chat_key(gateway, "chat-openai"), std::nullopt);
        EXPECT_EQ(chat_key(gateway, "chat-groq"), std::nullopt);
    }
}

}  // namespace
}  // namespace trevalo::e2e::admin
