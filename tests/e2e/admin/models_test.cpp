// The admin model map through the binary: reading, editing and saving it, and how the registry
// (what routing uses) differs from it until the file is read again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"
#include "registry/loader.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;

// The costs .nan and .inf are valid YAML but have no JSON form, so they test how such numbers are
// reported. The idle model's only provider gets no key from with_models, which keeps it in the
// editable map but out of the registry.
constexpr const char* kServedModels = R"(models:
  served:
    display_name: Served
    tier: premium
    capabilities: [chat]
    context_window: 8192
    backends:
      - {provider: openai, model_id: "gpt", priority: 2, input_cost: .nan, output_cost: .inf}
  idle:
    display_name: Idle
    backends:
      - {provider: sambanova, model_id: "m", priority: 1, input_cost: 1, output_cost: 1}
)";

// Just the two members a backend cannot do without; priority and costs are left to their defaults.
// Written as {kBackend} in a JSON initializer it becomes an array of one, while a bare kBackend
// stays an object, a difference the refusal cases use.
const json kBackend = {{"provider", "openai"}, {"model_id", "x"}};

// Ids stay in reply order, so the comparisons also check that models come sorted by id.
std::vector<std::string> model_ids(const json& result) {
    std::vector<std::string> out;
    for (const auto& model : result.at("models")) out.push_back(model.at("id"));
    return out;
}

// Only openai gets a key, so models that depend on another provider start out inactive.
GatewayOptions with_models(std::string models = kServedModels) {
    return {.environment = {{"OPENAI_API_KEY", "sk-upstream"}}, .models = std::move(models)};
}

TEST(AdminModelsE2E, ListShowsTheRegistryAndConfigTheEditableMap) {
    AdminGateway gateway(with_models());
    const json active = gateway.result("models.list").at("models");
    // This has to stop the test on an empty list, because indexing a const JSON array past its end
    // is undefined.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].at("id"), "served");
    EXPECT_EQ(active[0].at("tier"), "premium");
    EXPECT_EQ(active[0].at("context_window"), 8192);
    const json backend = active[0].at("backends").at(0);
    EXPECT_TRUE(backend.at("input_cost").is_null()) << "not finite";
    EXPECT_TRUE(backend.at("output_cost").is_null());
    EXPECT_NE(backend.at("provider"), "sambanova");

    // The map also lists idle, which the registry leaves out for want of a key.
    EXPECT_EQ(model_ids(gateway.result("models.config")),
              (std::vector<std::string>{"idle", "served"}));
    // The whole object is compared, so an additional member would fail. The line breaks in the
    // literal are JSON whitespace and do not matter.
    EXPECT_EQ(gateway.result("models.get", json{{"id", "served"}}),
              json::parse(R"({"backends":[{"input_cost":null,"model_id":"gpt","output_cost":null,
                  "priority":2,"provider":"openai"}],"capabilities":["chat"],
                  "context_window":8192,"display_name":"Served","id":"served","tier":"premium"})"));

    // An edit reaches the map, not routing.
    gateway.result("models.add",
                   json{{"id", "new"}, {"display_name", "N"}, {"backends", {kBackend}}});
    EXPECT_EQ(model_ids(gateway.result("models.config")),
              (std::vector<std::string>{"idle", "new", "served"}));
    // The new model has an openai backend and that key is set, so only the unread edit keeps it
    // out of the list.
    EXPECT_EQ(model_ids(gateway.result("models.list")), std::vector<std::string>{"served"});
}

TEST(AdminModelsE2E, AddFillsDefaultsAndSkipsWhatItCannotRead) {
    // The map starts empty, so no id used below is taken.
    AdminGateway gateway(with_models("models: {}\n"));
    struct Case {
        std::string name;
        json params;  // added to id and display_name
        json stored;  // members of the stored model to compare
    };
    // The form kBackend takes once stored, with priority 1 and both costs 0.
    const json defaults_backend = json::parse(
        R"({"input_cost":0.0,"model_id":"x","output_cost":0.0,"priority":1,"provider":"openai"})");
    // Optional values that cannot be read fall back to their defaults instead of failing the call.
    // 4294967301 is 2^32 + 5, so cutting it to 32 bits would store 5; the expected 128000 and
    // priority 1 show that it is rejected, not wrapped. 4.0 is refused as a context window because
    // it is a floating-point number, though whole. Costs may be integers or negative, but not
    // text. In the last case the first entry lacks model_id, the second is no object and the
    // fourth lacks provider, so only kBackend is stored.
    const std::vector<Case> cases = {
        {"defaults",
         {{"backends", {kBackend}}},
         {{"backends", {defaults_backend}},
          {"capabilities", json::array()},
          {"context_window", 128000},
          {"tier", "regular"}}},
        {"tier in capitals is regular",
         {{"tier", "Premium"}, {"backends", {kBackend}}},
         {{"tier", "regular"}}},
        {"premium", {{"tier", "premium"}, {"backends", {kBackend}}}, {{"tier", "premium"}}},
        {"text capabilities only",
         {{"capabilities", {"chat", 5, "tts"}}, {"backends", {kBackend}}},
         {{"capabilities", {"chat", "tts"}}}},
        {"context window",
         {{"context_window", 4096}, {"backends", {kBackend}}},
         {{"context_window", 4096}}},
        {"context window beyond 32 bits",
         {{"context_window", 4294967301ull}, {"backends", {kBackend}}},
         {{"context_window", 128000}}},
        {"negative context window",
         {{"context_window", -1}, {"backends", {kBackend}}},
         {{"context_window", 128000}}},
        {"fractional context window",
         {{"context_window", 4.0}, {"backends", {kBackend}}},
         {{"context_window", 128000}}},
        {"backend values",
         {{"backends",
           {{{"provider", "p"},
             {"model_id", "m"},
             {"priority", 3},
             {"input_cost", 2},
             {"output_cost", -1.5}}}}},
         {{"backends", json::parse(R"([{"input_cost":2.0,"model_id":"m","output_cost":-1.5,
              "priority":3,"provider":"p"}])")}}},
        {"priority beyond 32 bits and a text cost",
         {{"backends",
           {{{"provider", "openai"},
             {"model_id", "x"},
             {"priority", 4294967301ull},
             {"input_cost", "1"}}}}},
         {{"backends", {defaults_backend}}}},
        {"invalid backends skipped",
         {{"backends",
           {json{{"provider", "openai"}}, json("x"), kBackend, json{{"model_id", "y"}}}}},
         {{"backends", {defaults_backend}}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an id of its own, m0, m1 and so on, because adding an existing id is
        // refused.
        const std::string id = "m" + std::to_string(n++);
        json params = c.params;
        params["id"] = id;
        // An empty display name is accepted: the member must be present and be text, but may be
        // blank.
        params["display_name"] = "";
        // The parentheses around the expected value keep the macro from splitting it at the commas
        // inside the braces.
        EXPECT_EQ(gateway.result("models.add", params), (json{{"id", id}, {"success", true}}));
        const json stored = gateway.result("models.get", json{{"id", id}});
        EXPECT_EQ(stored.at("display_name"), "");
        // Only the members named by the case are compared; a missing one makes at() throw.
        for (const auto& [key, value] : c.stored.items()) EXPECT_EQ(stored.at(key), value) << key;
    }
    // Any text is an id, the empty one too.
    gateway.result("models.add", json{{"id", ""}, {"display_name", "E"}, {"backends", {kBackend}}});
    EXPECT_EQ(gateway.result("models.get", json{{"id", ""}}).at("display_name"), "E");
}

TEST(AdminModelsE2E, RefusalsComeInTheirOrderAndChangeNothing) {
    AdminGateway gateway(with_models());
    // The state that all the refused calls together must leave untouched.
    const json before = gateway.result("models.config");
    // Complete apart from its id, which is taken, so only the check for an existing model can
    // refuse it.
    const json valid = {{"id", "served"}, {"display_name", "Other"}, {"backends", {kBackend}}};
    struct Case {
        std::string method;
        json params;
        std::string message;
    };
    // The first problem found is the one reported. With id and display_name both numbers the
    // message names id; with only an id given it names display_name, although backends are missing
    // too. Backends must be an array with at least one usable entry, so a bare object and an array
    // whose single entry lacks model_id get the same message as no backends at all. Ids are
    // case-sensitive: Served is not served.
    const std::vector<Case> cases = {
        {"models.add", json::object(), "'id' parameter required"},
        {"models.add", json{{"id", 5}, {"display_name", 5}}, "'id' parameter required"},
        {"models.add", json::array({valid}), "'id' parameter required"},
        {"models.add", json{{"id", "x"}}, "'display_name' required"},
        {"models.add", json{{"id", "x"}, {"display_name", 1}, {"backends", {kBackend}}},
         "'display_name' required"},
        {"models.add", json{{"id", "x"}, {"display_name", "X"}},
         "At least one backend is required"},
        {"models.add", json{{"id", "x"}, {"display_name", "X"}, {"backends", kBackend}},
         "At least one backend is required"},
        {"models.add",
         json{{"id", "x"}, {"display_name", "X"}, {"backends", {json{{"provider", "openai"}}}}},
         "At least one backend is required"},
        {"models.add", valid, "Model 'served' already exists"},
        {"models.update", json{{"id", "nope"}, {"display_name", "X"}, {"backends", {kBackend}}},
         "Model 'nope' not found"},
        {"models.update", json{{"id", "served"}}, "'display_name' required"},
        {"models.get", json{{"id", "Served"}}, "Model 'Served' not found"},
        {"models.get", json::object(), "'id' parameter required"},
        {"models.delete", json{{"id", "nope"}}, "Model 'nope' not found"},
        {"models.delete", json{{"id", 1}}, "'id' parameter required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.dump());
        EXPECT_EQ(error_of(gateway.call(c.method, c.params)), invalid_params(c.message));
    }
    // One comparison after the loop catches a change made by any of the cases, but does not tell
    // which one made it.
    EXPECT_EQ(gateway.result("models.config"), before);
}

TEST(AdminModelsE2E, UpdateReplacesWholeAndDeleteRemoves) {
    AdminGateway gateway(with_models());
    // The update names no tier, capabilities or context window, although the loaded model has
    // premium, chat and 8192. The checks below expect the defaults, not those old values.
    EXPECT_EQ(
        gateway.result("models.update",
                       json{{"id", "served"}, {"display_name", "S2"}, {"backends", {kBackend}}}),
        json::parse(R"({"id":"served","success":true})"));
    const json updated = gateway.result("models.get", json{{"id", "served"}});
    EXPECT_EQ(updated.at("capabilities"), json::array()) << "nothing is merged";
    EXPECT_EQ(updated.at("tier"), "regular");
    EXPECT_EQ(updated.at("context_window"), 128000);

    EXPECT_EQ(gateway.result("models.delete", json{{"id", "served"}}),
              json::parse(R"({"id":"served","success":true})"));
    EXPECT_EQ(error_of(gateway.call("models.get", json{{"id", "served"}})),
              invalid_params("Model 'served' not found"));
    // Neither the update nor the delete has reached the registry, which still lists the model from
    // the file.
    EXPECT_EQ(model_ids(gateway.result("models.list")), std::vector<std::string>{"served"})
        << "routing keeps what it loaded";
}

TEST(AdminModelsE2E, SaveWritesTheMapToTheConfiguredPathOnly) {
    // The configured path is relative and missing; start-up finds the file under config/.
    AdminGateway gateway({.environment = {{"OPENAI_API_KEY", "sk-upstream"},
                                          {"MODELS_CONFIG_PATH", "saved/models.yml"}},
                          .prepare = [](const Sandbox& sandbox) {
                              std::filesystem::create_directories(sandbox.work() / "config/saved");
                              // The temporary stream closes at the end of this statement, so the
                              // content is on disk before the callback returns.
                              std::ofstream(sandbox.work() / "config/saved/models.yml")
                                  << kServedModels;
                          }});
    const auto work = gateway.sandbox().work();
    gateway.result("models.add",
                   json{{"id", "new"}, {"display_name", "N"}, {"backends", {kBackend}}});

    // The save goes to saved/models.yml under the working directory, not to the file under config/
    // that was loaded, and saved/ does not exist there yet. The failure is reported as -32603, an
    // internal error, since the call's params are not at fault.
    EXPECT_EQ(
        error_of(gateway.call("models.save")),
        (json{{"code", -32603},
              {"message",
               "Failed to save config: Failed to write models config to: saved/models.yml"}}));
    EXPECT_FALSE(std::filesystem::exists(work / "saved")) << "no directory is made";

    std::filesystem::create_directory(work / "saved");
    // The failed save lost nothing: the count of 3 is served, idle and the model added before it.
    EXPECT_EQ(gateway.result("models.save", json{{"ignored", 1}}),
              json::parse(R"({"model_count":3,"success":true})"));
    EXPECT_TRUE(gateway.server().wait_for_line("Saved 3 models to saved/models.yml"));
    std::ifstream file(work / "saved/models.yml");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // Reading the text back with the registry's own parser shows that a saved file can be loaded
    // again, without tying the test to its layout.
    auto saved = registry::parse_models_yaml(text);
    // The result is dereferenced below, so a parse error must end the test here.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->models.size(), 3u);
    // The added model gave no context window; the default is written out with it.
    EXPECT_EQ(saved->models.at("new").context_window, 128000u);
    EXPECT_EQ(saved->models.at("idle").backends.at(0).provider, "sambanova")
        << "inactive models are kept";

    gateway.result("models.delete", json{{"id", "new"}});
    gateway.result("models.delete", json{{"id", "idle"}});
    gateway.result("models.delete", json{{"id", "served"}});
    // An empty map is saved like any other and replaces the three models written before.
    EXPECT_EQ(gateway.result("models.save"), json::parse(R"({"model_count":0,"success":true})"));
    // The file is opened anew because the earlier stream has already been read to its end.
    std::ifstream empty(work / "saved/models.yml");
    auto none = registry::parse_models_yaml(std::string{std::istreambuf_iterator<char>(empty), {}});
    // A file without models must still parse; it is not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->models.empty());
}

TEST(AdminModelsE2E, ASavedModelBecomesActiveAtTheNextKeyChange) {
    AdminGateway gateway(with_models());
    gateway.result("models.add",
                   json{{"id", "later"}, {"display_name", "L"}, {"backends", {kBackend}}});
    gateway.result("models.save");
    // Saving writes the file but does not make the registry read it, so the list is unchanged.
    EXPECT_EQ(model_ids(gateway.result("models.list")), std::vector<std::string>{"served"});
    // Adding the key has two effects that the list below tells apart: later appears because the
    // saved file is read again, and idle because its sambanova backend now has a key. Without the
    // save before it, the file would not contain later.
    gateway.result("providers.add_key", json{{"provider", "sambanova"}, {"key", "sn-key"}});
    EXPECT_EQ(model_ids(gateway.result("models.list")),
              (std::vector<std::string>{"idle", "later", "served"}));
}

}  // namespace
}  // namespace trevalo::e2e::admin
