// examples/modelsconfig.yml, the models file the README shows and `scripts/run --demo` serves:
// it must keep loading, and keep holding what its comments promise.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "registry/loader.hpp"
#include "registry/registry.hpp"

namespace trevalo::registry {
namespace {

// Climbs two levels from the fixtures directory: /r/tests/fixtures leads to
// /r/examples/modelsconfig.yml. A trailing slash in the macro would use up one of the two steps.
std::filesystem::path example_file() {
    return std::filesystem::path(TREVALO_FIXTURES_DIR).parent_path().parent_path() / "examples" /
           "modelsconfig.yml";
}

// A failed load is reported here, but the caller still gets an empty config and carries on, so
// callers need their own check for missing models.
ModelsConfig load_example() {
    auto loaded = load_models_config(example_file());
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : config::render_error_report(loaded.error()));
    return loaded.value_or(ModelsConfig{});
}

bool has(const ModelConfig& model, const std::string& capability) {
    for (const auto& word : model.capabilities) {
        if (word == capability) return true;
    }
    return false;
}

TEST(ExampleModelsFile, HoldsChatModelsOnEveryProviderAndTwoBackendsForEachOtherKind) {
    const auto config = load_example();
    ASSERT_FALSE(config.models.empty());

    const std::set<std::string> known{"openai", "openrouter", "groq", "sambanova"};
    std::set<std::string> chat_providers;
    for (const auto& [id, model] : config.models) {
        ASSERT_FALSE(model.backends.empty()) << id;
        for (const auto& backend : model.backends) {
            EXPECT_TRUE(known.contains(backend.provider)) << id << ": " << backend.provider;
            EXPECT_GE(backend.input_cost, 0.0) << id;
            EXPECT_GE(backend.output_cost, 0.0) << id;
            // Counts a provider only through a model that can chat; a backend of a speech model
            // alone does not add it.
            if (has(model, "chat")) chat_providers.insert(backend.provider);
        }
    }
    // Set equality works both ways: each known provider must back a chat model, and no other
    // provider may.
    EXPECT_EQ(chat_providers, known);

    // The names the README's and the demo's commands use.
    for (const auto& [id, capability] : {std::pair{"tts-1", "tts"}, std::pair{"whisper-1", "stt"},
                                         std::pair{"text-embedding-3-small", "embeddings"}}) {
        const auto it = config.models.find(id);
        // Stops the test before the end iterator is dereferenced below.
        ASSERT_NE(it, config.models.end()) << id;
        EXPECT_TRUE(has(it->second, capability)) << id;
        EXPECT_GE(it->second.backends.size(), 2u) << id;
    }
}

TEST(ExampleModelsFile, AliasesLandOnChatModelsWithEveryProviderKeyed) {
    providers::ProviderMap providers;
    for (const char* name : {"openai", "openrouter", "groq", "sambanova"}) {
        // The map's keys are what this test needs; the values are null because it sends no
        // request.
        providers.emplace(name, nullptr);
    }
    const auto registry = Registry::from_config(load_example(), providers);
    // With all four names present, no configured model may drop out of the active set.
    EXPECT_EQ(registry.active_models().size(), registry.configured_models().size());

    // autocheapest, and auto under the default strategy.
    const auto* cheapest = registry.get_cheapest_model();
    ASSERT_NE(cheapest, nullptr);
    // The winner is pinned by id, so a change to costs or tiers in the example file can require a
    // change here.
    EXPECT_EQ(cheapest->id, "llama-3.3-70b-free");
    EXPECT_TRUE(cheapest->has_capability("chat"));

    // autobest, and auto under ROUTING_STRATEGY=best.
    const auto* premium = registry.get_cheapest_model(ModelTier::Premium);
    ASSERT_NE(premium, nullptr);
    EXPECT_EQ(premium->id, "gpt-4o");
    EXPECT_TRUE(premium->has_capability("chat"));
}

}  // namespace
}  // namespace trevalo::registry
