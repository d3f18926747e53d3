/*
 * Checks how environment variables and .env files become a Config, and which errors come back when
 * they cannot. Config::from_environment only parses the environment it is given, while
 * Config::load first merges the .env files into that environment and then parses the result. Tests
 * therefore pass a MapEnvironment, which keeps them apart from the real process environment, and
 * after a load they can inspect both the merged variables and the Config. The form of Config::load
 * without arguments works on the process environment and is tested last, with a second thread
 * running.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <cmath>
#include <functional>
#include <limits>

#include "support/temp_dir.hpp"

namespace trevalo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::write_text;

// Loads a Config that is expected to be valid. A failure is recorded without ending the test, and
// the default Config returned then lets the caller's remaining checks run instead of reading a
// value that is not there.
Config load_ok(std::map<std::string, std::string> vars) {
    MapEnvironment env(std::move(vars));
    auto config = Config::from_environment(env);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return config.value_or(Config{});
}

TEST(ConfigLoad, DefaultsFollowTheHomeDirectory) {
    const auto config = load_ok({{"HOME", "/home/ada"}});
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 3385);
    EXPECT_EQ(config.models_config_path, "/home/ada/nimbra/var/nimbra_trevalo/modelsconfig.yml");
    EXPECT_THAT(config.configured_providers(), IsEmpty());
    EXPECT_EQ(config.mcp_config_path, std::nullopt);
    EXPECT_EQ(config.routing_strategy, RoutingStrategy::Cheapest);
    EXPECT_EQ(config.rate_limit_rps, 20.0);
    EXPECT_EQ(config.rate_limit_burst, 10u);
    EXPECT_THAT(config.cors_origins, ElementsAre("*"));
    EXPECT_EQ(config.admin_token, std::nullopt);
    EXPECT_EQ(config.nimbra_secret, std::nullopt);
    EXPECT_EQ(config.nimbra_auth_url, std::nullopt);

    // Without HOME there is nothing to build the path on, so the bare file name is used, relative
    // to the working directory.
    EXPECT_EQ(load_ok({}).models_config_path, "modelsconfig.yml");
    // A home that is not UTF-8 still gives a path, with the bad byte replaced.
    EXPECT_EQ(load_ok({{"HOME", "/h\xff"}}).models_config_path,
              "/h\xEF\xBF\xBD/nimbra/var/nimbra_trevalo/modelsconfig.yml");
}

// One variable with one value, and a check on the resulting Config. A function is used because the
// fields differ in type, and some results, such as NaN and minus zero, cannot be tested by plain
// equality.
struct AcceptedCase {
    std::string variable;
    std::string value;
    std::function<void(const Config&)> check;
};

TEST(ConfigLoad, AcceptedValues) {
    // Static, so that the lambdas below can use it without capturing it.
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<AcceptedCase> cases = {
        {"HOST", "", [](const Config& c) { EXPECT_EQ(c.host, ""); }},
        {"PORT", "+8080", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
        {"PORT", "65535", [](const Config& c) { EXPECT_EQ(c.port, 65535); }},
        {"PORT", "00080", [](const Config& c) { EXPECT_EQ(c.port, 80); }},
        // Not UTF-8: the variable counts as unset and keeps its default.
        {"PORT", "\xff", [](const Config& c) { EXPECT_EQ(c.port, 3385); }},
        {"MODELS_CONFIG_PATH", "", [](const Config& c) { EXPECT_EQ(c.models_config_path, ""); }},
        {"MCP_CONFIG_PATH", "", [](const Config& c) { EXPECT_EQ(c.mcp_config_path, ""); }},
        {"ROUTING_STRATEGY", "BEST",
         [](const Config& c) { EXPECT_EQ(c.routing_strategy, RoutingStrategy::Best); }},
        {"ROUTING_STRATEGY", "Cheapest",
         [](const Config& c) { EXPECT_EQ(c.routing_strategy, RoutingStrategy::Cheapest); }},
        {"RATE_LIMIT_RPS", "-1.5", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, -1.5); }},
        {"RATE_LIMIT_RPS", "+.5", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, 0.5); }},
        {"RATE_LIMIT_RPS", "7.", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, 7.0); }},
        {"RATE_LIMIT_RPS", "2.5E-1", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, 0.25); }},
        {"RATE_LIMIT_RPS", "1e400", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, kInf); }},
        {"RATE_LIMIT_RPS", "-1e-400",
         [](const Config& c) {
             // Minus zero compares equal to 0.0, so the sign has to be checked separately.
             EXPECT_EQ(c.rate_limit_rps, 0.0);
             EXPECT_TRUE(std::signbit(c.rate_limit_rps));
         }},
        {"RATE_LIMIT_RPS", "-Infinity",
         [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, -kInf); }},
        {"RATE_LIMIT_RPS", "iNf", [](const Config& c) { EXPECT_EQ(c.rate_limit_rps, kInf); }},
        {"RATE_LIMIT_RPS", "NaN",
         [](const Config& c) { EXPECT_TRUE(std::isnan(c.rate_limit_rps)); }},
        {"RATE_LIMIT_BURST", "+0", [](const Config& c) { EXPECT_EQ(c.rate_limit_burst, 0u); }},
        {"RATE_LIMIT_BURST", "4294967295",
         [](const Config& c) { EXPECT_EQ(c.rate_limit_burst, 4294967295u); }},
        {"CORS_ORIGINS", " https://a , ,b",
         [](const Config& c) { EXPECT_THAT(c.cors_origins, ElementsAre("https://a", "", "b")); }},
        {"CORS_ORIGINS", "", [](const Config& c) { EXPECT_THAT(c.cors_origins, ElementsAre("")); }},
        {"ADMIN_TOKEN", "", [](const Config& c) { EXPECT_EQ(c.admin_token, std::nullopt); }},
        {"ADMIN_TOKEN", "tok", [](const Config& c) { EXPECT_EQ(c.admin_token, "tok"); }},
        {"NIMBRA_SECRET", "", [](const Config& c) { EXPECT_EQ(c.nimbra_secret, std::nullopt); }},
        {"NIMBRA_SECRET", "s", [](const Config& c) { EXPECT_EQ(c.nimbra_secret, "s"); }},
        {"NIMBRA_AUTH_URL", "",
         [](const Config& c) { EXPECT_EQ(c.nimbra_auth_url, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        // Each case gets a fresh environment holding just this variable, so no case can affect the
        // next.
        c.check(load_ok({{c.variable, c.value}}));
    }
}

// `message` is the outer error text and `causes` the chain beneath it. The chain is empty where
// the message already says everything, as for an unknown routing strategy.
struct RefusedCase {
    std::map<std::string, std::string> vars;
    std::string message;
    std::vector<std::string> causes;
};

TEST(ConfigLoad, RefusedValuesGiveTheirContextAndCause) {
    constexpr auto kTooLarge = "number too large to fit in target type";
    constexpr auto kBadDigit = "invalid digit found in string";
    constexpr auto kBadFloat = "invalid float literal";
    // 65536 and 4294967296 are each one above the largest accepted value. Blanks around a number
    // are not trimmed, unlike those around API keys and CORS origins. A lone sign is a bad digit,
    // while an empty string has a cause text of its own. Hex floats and "nan(1)", which strtod
    // would take, are refused.
    const std::vector<RefusedCase> cases = {
        {{{"PORT", "65536"}}, "Invalid PORT", {kTooLarge}},
        {{{"PORT", "-1"}}, "Invalid PORT", {kBadDigit}},
        {{{"PORT", ""}}, "Invalid PORT", {"cannot parse integer from empty string"}},
        {{{"PORT", "+"}}, "Invalid PORT", {kBadDigit}},
        {{{"PORT", " 80"}}, "Invalid PORT", {kBadDigit}},
        {{{"PORT", "80 "}}, "Invalid PORT", {kBadDigit}},
        // Digits are read left to right: the overflow comes before the bad character.
        {{{"PORT", "99999x"}}, "Invalid PORT", {kTooLarge}},
        {{{"ROUTING_STRATEGY", "Fastest"}}, "Invalid routing strategy: Fastest", {}},
        {{{"ROUTING_STRATEGY", ""}}, "Invalid routing strategy: ", {}},
        {{{"RATE_LIMIT_RPS", ""}},
         "Invalid RATE_LIMIT_RPS",
         {"cannot parse float from empty string"}},
        {{{"RATE_LIMIT_RPS", "abc"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", "1,5"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", "0x10"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", "nan(1)"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", "."}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", "1e"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_RPS", " 1"}}, "Invalid RATE_LIMIT_RPS", {kBadFloat}},
        {{{"RATE_LIMIT_BURST", "4294967296"}}, "Invalid RATE_LIMIT_BURST", {kTooLarge}},
        {{{"RATE_LIMIT_BURST", "1.0"}}, "Invalid RATE_LIMIT_BURST", {kBadDigit}},
        // The first invalid variable in table order is the one reported.
        {{{"PORT", "x"}, {"RATE_LIMIT_RPS", "x"}}, "Invalid PORT", {kBadDigit}},
        {{{"RATE_LIMIT_BURST", "x"}, {"ROUTING_STRATEGY", "no"}},
         "Invalid routing strategy: no",
         {}},
    };
    for (const auto& c : cases) {
        MapEnvironment env(c.vars);
        const auto config = Config::from_environment(env);
        // Reading error() is only valid when there is no value, so the test must stop here if the
        // load succeeded.
        ASSERT_FALSE(config.has_value()) << c.message;
        EXPECT_EQ(config.error().message(), c.message);
        EXPECT_EQ(config.error().causes(), c.causes) << c.message;
    }
}

// `keys` is the expected list in order, with duplicates included.
struct KeysCase {
    std::map<std::string, std::string> vars;
    std::vector<std::string> keys;
};

TEST(ConfigLoad, ApiKeyLists) {
    // Lists are split at commas, each part is trimmed and empty parts are dropped: " k1 , ,k2,, k3
    // ," leaves k1, k2 and k3. The single-key variable is split the same way, and it is read only
    // when the list variable is unset.
    const std::vector<KeysCase> cases = {
        {{{"OPENAI_API_KEYS", " k1 , ,k2,, k3 ,"}}, {"k1", "k2", "k3"}},
        {{{"OPENAI_API_KEYS", "a,a"}}, {"a", "a"}},
        // The list variable wins even when empty.
        {{{"OPENAI_API_KEYS", ""}, {"OPENAI_API_KEY", "single"}}, {}},
        {{{"OPENAI_API_KEY", " single "}}, {"single"}},
        {{{"OPENAI_API_KEY", "a,b"}}, {"a", "b"}},
        {{}, {}},
        // Unicode white space is trimmed like blanks.
        {{{"OPENAI_API_KEYS", "\u00A0k\u3000,\u2003"}}, {"k"}},
        // A list that is not UTF-8 counts as unset.
        {{{"OPENAI_API_KEYS", "\xff"}, {"OPENAI_API_KEY", "fallback"}}, {"fallback"}},
    };
    for (const auto& c : cases) {
        MapEnvironment env(c.vars);
        // The single-key name comes first and the list name second; swapping them would reverse
        // which one wins. The same variables then go through a full load, to show that it applies
        // the same rules.
        EXPECT_EQ(Config::load_api_keys(env, "OPENAI_API_KEY", "OPENAI_API_KEYS"), c.keys);
        const auto config = Config::from_environment(env);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->openai_api_keys, c.keys);
    }
}

TEST(ConfigLoad, EachProviderReadsItsOwnVariables) {
    // Single and list variables are mixed across providers, with different values, so that a
    // provider reading another one's variable would show up.
    const auto config = load_ok({{"OPENAI_API_KEY", "o"},
                                 {"OPENROUTER_API_KEYS", "r1,r2"},
                                 {"GROQ_API_KEY", "g"},
                                 {"SAMBANOVA_API_KEYS", "s"}});
    EXPECT_THAT(config.openai_api_keys, ElementsAre("o"));
    EXPECT_THAT(config.openrouter_api_keys, ElementsAre("r1", "r2"));
    EXPECT_THAT(config.groq_api_keys, ElementsAre("g"));
    EXPECT_THAT(config.sambanova_api_keys, ElementsAre("s"));
    // The order is fixed by the provider table and not by variable name; sorted names would put
    // groq first.
    EXPECT_THAT(config.configured_providers(),
                ElementsAre("openai", "openrouter", "groq", "sambanova"));
}

TEST(ConfigProviders, LookupIsExactAndUnknownNamesChangeNothing) {
    Config config;
    config.groq_api_keys = {"g1", "g2"};
    EXPECT_THAT(config.configured_providers(), ElementsAre("groq"));
    EXPECT_THAT(config.get_provider_keys("groq"), ElementsAre("g1", "g2"));
    EXPECT_THAT(config.get_provider_keys("Groq"), IsEmpty());
    EXPECT_THAT(config.get_provider_keys("groq "), IsEmpty());

    // The copy is compared as a complete Config, so the check is not limited to the key lists of
    // the names used here.
    const Config before = config;
    config.set_provider_keys("OpenAI", {"x"});
    config.set_provider_keys("mistral", {"x"});
    EXPECT_EQ(config, before);

    // Setting an empty list is how a provider is removed: groq drops out of the configured
    // providers and sambanova takes its place.
    config.set_provider_keys("sambanova", {"s"});
    config.set_provider_keys("groq", {});
    EXPECT_THAT(config.configured_providers(), ElementsAre("sambanova"));
    EXPECT_THAT(config.sambanova_api_keys, ElementsAre("s"));
}

// The order of precedence is process environment, then the home file, then the file found from the
// working directory. Each variable name says where it is defined, so the value read back shows
// which source won.
TEST(ConfigLoad, EnvFilesNeverOverrideAndTheHomeFileWins) {
    TempDir dir;
    const auto home = dir / "home";
    const auto work = dir / "work";
    std::filesystem::create_directories(work / "a" / "b");
    write_text(home / "nimbra/var/nimbra_trevalo/.env",
               "IN_ALL=home\nIN_FILES=home\nHOME_ONLY=home\nPORT=4000\n");
    // Found from the working directory two levels further down.
    write_text(work / ".env",
               "IN_ALL=cwd\nIN_FILES=cwd\nCWD_ONLY=cwd\nGROQ_API_KEYS=g1,g2\n"
               "BROKEN=fixed\n");
    // The second argument is the working directory from which the upward search for a .env file
    // starts.
    MapEnvironment env({{"HOME", home.string()}, {"IN_ALL", "process"}, {"BROKEN", "\xff"}},
                       work / "a" / "b");
    // Loading writes the merged entries into `env` itself, which is why the checks below can read
    // them from there.
    const auto config = Config::load(env);
    ASSERT_TRUE(config.has_value()) << config.error().message();

    EXPECT_EQ(env.get("IN_ALL"), "process");
    EXPECT_EQ(env.get("IN_FILES"), "home");
    EXPECT_EQ(env.get("HOME_ONLY"), "home");
    EXPECT_EQ(env.get("CWD_ONLY"), "cwd");
    // A value that is not UTF-8 does not count as set, so a file may replace it.
    EXPECT_EQ(env.get("BROKEN"), "fixed");
    // PORT stands only in the home file, so 4000 instead of the default 3385 shows that merging
    // comes before parsing.
    EXPECT_EQ(config->port, 4000);
    EXPECT_THAT(config->groq_api_keys, ElementsAre("g1", "g2"));
}

TEST(ConfigLoad, BrokenOrMissingEnvFilesNeverFail) {
    TempDir dir;
    const auto home = dir / "home";
    // Entries before the refused line stay set; those after it are not read.
    write_text(home / "nimbra/var/nimbra_trevalo/.env", "BEFORE=1\nnot a line\nAFTER=1\n");

    // The working directory does not exist, so the search from there finds nothing, and that is no
    // error either.
    MapEnvironment env({{"HOME", home.string()}}, dir / "does-not-exist");
    ASSERT_TRUE(Config::load(env).has_value());
    EXPECT_EQ(env.get("BEFORE"), "1");
    EXPECT_EQ(env.get("AFTER"), std::nullopt);

    // No home and no working directory: both steps are skipped.
    MapEnvironment bare;
    ASSERT_TRUE(Config::load(bare).has_value());
    // With no file to merge, loading adds nothing to the environment; defaults go into the Config
    // only.
    EXPECT_TRUE(bare.vars().empty());
}

TEST(ConfigLoad, HomeFromEnvFileDecidesTheDefaultModelsPath) {
    // HOME is read again after the merge, so a working-directory .env may supply it.
    TempDir dir;
    write_text(dir / ".env", "HOME=/from/dotenv\n");
    // HOME is missing at the start, so there is no home file to read and the .env in the working
    // directory is the only source.
    MapEnvironment env({}, dir.path());
    const auto config = Config::load(env);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->models_config_path,
              "/from/dotenv/nimbra/var/nimbra_trevalo/modelsconfig.yml");
}

}  // namespace
}  // namespace trevalo::config

namespace trevalo::config {
namespace {

// Merging .env files calls setenv, which races with any other thread reading the environment:
// the process-environment form refuses to run once another thread exists.
TEST(ConfigProcessLoadTest, RefusesOnceAnotherThreadRuns) {
    std::promise<void> release;
    // The thread blocks until `release` is set, so it is certain to be running while the load
    // below is tried.
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const auto loaded = Config::load();
    // The thread is released and joined before any ASSERT. A failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would end the whole process.
    release.set_value();
    other.join();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(
        "The configuration must be loaded before other threads start"))
        << loaded.error().message();
}

}  // namespace
}  // namespace trevalo::config
