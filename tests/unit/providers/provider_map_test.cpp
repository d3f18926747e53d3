/*
 * Checks which provider instances a configuration yields, under which names and with which base
 * URLs. names_of flattens the map that create_providers returns into name and URL pairs, which the
 * table test compares as a whole; the other test looks at the identity of the instances.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "openai/openai_provider.hpp"
#include "openai/provider_map.hpp"
#include "support/upstream/test_roots.hpp"

namespace trevalo::openai {
namespace {

using providers::ProviderMap;
using Names = std::vector<std::pair<std::string, std::string>>;  // name, base URL

// Lists the map in its own iteration order and checks on the way that each instance reports the
// name it is filed under. A failed cast yields an empty URL, so the loop goes on without touching
// a null pointer.
Names names_of(const ProviderMap& map) {
    Names names;
    for (const auto& [key, instance] : map) {
        EXPECT_EQ(instance->name(), key);
        const auto* openai = dynamic_cast<const OpenAIProvider*>(instance.get());
        EXPECT_NE(openai, nullptr);
        names.emplace_back(key, openai ? std::string(openai->base_url()) : "");
    }
    return names;
}

TEST(CreateProviders, OneInstancePerKeyNumberedOnlyWhenAProviderHasSeveral) {
    struct Case {
        std::string name;
        config::Config config;
        Names expected;
    };
    auto with_keys = [](std::vector<std::string> openai, std::vector<std::string> openrouter,
                        std::vector<std::string> groq, std::vector<std::string> sambanova) {
        config::Config config;
        config.openai_api_keys = std::move(openai);
        config.openrouter_api_keys = std::move(openrouter);
        config.groq_api_keys = std::move(groq);
        config.sambanova_api_keys = std::move(sambanova);
        return config;
    };
    // The expected pairs are sorted by name, not by the order of the configuration. One key gives
    // the bare name; several give suffixes from 0, counted per provider. Equal keys are not
    // merged: three times `s` makes sambanova-0 to sambanova-2.
    const std::vector<Case> cases = {
        {"no keys", {}, {}},
        {"one of each",
         with_keys({"o"}, {"r"}, {"g"}, {"s"}),
         {{"groq", "https://api.groq.com/openai/v1"},
          {"openai", "https://api.openai.com/v1"},
          {"openrouter", "https://openrouter.ai/api/v1"},
          {"sambanova", "https://api.sambanova.ai/v1"}}},
        {"several keys, the same key twice included",
         with_keys({"o"}, {}, {"g0", "g1"}, {"s", "s", "s"}),
         {{"groq-0", "https://api.groq.com/openai/v1"},
          {"groq-1", "https://api.groq.com/openai/v1"},
          {"openai", "https://api.openai.com/v1"},
          {"sambanova-0", "https://api.sambanova.ai/v1"},
          {"sambanova-1", "https://api.sambanova.ai/v1"},
          {"sambanova-2", "https://api.sambanova.ai/v1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_of(create_providers(c.config, upstream::testing::test_client_options())),
                  c.expected);
    }
}

TEST(CreateProviders, EachCallBuildsNewInstances) {
    config::Config config;
    config.openai_api_keys = {"o"};
    const auto options = upstream::testing::test_client_options();
    const auto first = create_providers(config, options);
    const auto second = create_providers(config, options);
    // Both maps are still alive here, so equal addresses could not come from reused memory.
    EXPECT_NE(first.at("openai").get(), second.at("openai").get());
}

}  // namespace
}  // namespace trevalo::openai
