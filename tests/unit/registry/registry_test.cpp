/*
 * Checks how a registry turns a models YAML document and a set of provider instances into active
 * models, and how it finds the document on disk. The resolution and lookup tests send inline YAML
 * through the parser into the registry without touching any file. The search tests write small
 * files below a temporary directory and pass variables and a working directory in as values. Tests
 * that look at log events start capturing before the registry is built, because the events they
 * check are emitted while it is built or loaded.
 */
#include "registry/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "registry/loader.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::registry {
namespace {

using ::testing::ElementsAre;
using trevalo::testing::TempDir;
using trevalo::testing::write_text;

// The registry only reads instance names, so the instances themselves can stay empty.
providers::ProviderMap instances(std::initializer_list<std::string> names) {
    providers::ProviderMap map;
    for (const auto& name : names) map.emplace(name, nullptr);
    return map;
}

// A parse failure is recorded with EXPECT, since a fatal assertion can return only from a void
// function. The helper then carries on with an empty ModelsConfig, so the calling test fails on
// its own checks instead of reading a value that is absent.
Registry from_yaml(const std::string& yaml, const providers::ProviderMap& providers) {
    auto parsed = parse_models_yaml(yaml);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return Registry::from_config(parsed.value_or(ModelsConfig{}), providers);
}

// Joins provider and model id into one string per backend, so a single ElementsAre checks both the
// names and their order.
std::vector<std::string> backend_names(const InternalModelInfo& model) {
    std::vector<std::string> out;
    for (const auto& backend : model.backends) {
        out.push_back(backend.provider + "/" + backend.model_id);
    }
    return out;
}

// With the instances groq, openai-0, openrouter-0 and openrouter-1, `openrouter` in `mixed`
// matches two instances and `groq` matches one, while `OpenAI` and `openrouter-1` match none.
// `unkeyed` gets no backend at all: nothing is called sambanova, and `Groq` differs from `groq` in
// case. The capital in `Plain` serves the lookup tests, where it decides both matching and sort
// order.
constexpr const char* kModels = R"(
models:
  mixed:
    display_name: Mixed
    tier: premium
    capabilities: [chat, tts]
    context_window: 8192
    backends:
      - {provider: openrouter, model_id: m-router, priority: 1, input_cost: 1, output_cost: 2}
      - {provider: OpenAI, model_id: m-case, priority: 1, input_cost: 1, output_cost: 1}
      - {provider: groq, model_id: m-groq, priority: 2, input_cost: 0.5, output_cost: 0.5}
      - {provider: openrouter-1, model_id: m-instance, priority: 1, input_cost: 1, output_cost: 1}
  unkeyed:
    display_name: Unkeyed
    backends:
      - {provider: sambanova, model_id: u, priority: 1, input_cost: 0, output_cost: 0}
      - {provider: Groq, model_id: u2, priority: 1, input_cost: 0, output_cost: 0}
  Plain:
    display_name: Plain
    backends:
      - {provider: groq, model_id: p, priority: 3, input_cost: 0.1, output_cost: 0.1}
)";

TEST(RegistryResolution, BackendsBecomeOneCopyPerMatchingInstance) {
    // Must exist before the registry is built, as the skip message checked at the end is emitted
    // during resolution.
    diag::ScopedCapture capture;
    const auto registry =
        from_yaml(kModels, instances({"groq", "openai-0", "openrouter-0", "openrouter-1"}));

    const auto* mixed = registry.get_model("mixed");
    ASSERT_NE(mixed, nullptr);
    // File order of the backends, then map order of the instances; names in other letter case
    // and instance names written in the file match nothing.
    EXPECT_THAT(backend_names(*mixed),
                ElementsAre("openrouter-0/m-router", "openrouter-1/m-router", "groq/m-groq"));
    // Only the provider name changes in a copy; model id, priority and both costs come unchanged
    // from the one entry in the file.
    EXPECT_EQ(mixed->backends[0], (Backend{"openrouter-0", "m-router", 1, 1.0, 2.0}));
    EXPECT_EQ(mixed->backends[1], (Backend{"openrouter-1", "m-router", 1, 1.0, 2.0}));
    // The backends are taken from the model itself, so this comparison covers the remaining
    // fields; the backends were checked above.
    EXPECT_EQ(*mixed, (InternalModelInfo{.id = "mixed",
                                         .display_name = "Mixed",
                                         .capabilities = {"chat", "tts"},
                                         .backends = mixed->backends,
                                         .context_window = 8192,
                                         .tier = ModelTier::Premium}));

    // Inactive models stay configured, as read.
    EXPECT_EQ(registry.get_model("unkeyed"), nullptr);
    EXPECT_EQ(registry.configured_models().size(), 3u);
    // The configured side keeps provider names as written, so `openrouter` is not yet split into
    // instances here and `Groq` keeps its capital.
    EXPECT_EQ(registry.configured_models().at("unkeyed").backends.at(1).provider, "Groq");
    EXPECT_EQ(registry.configured_models().at("mixed").backends.at(0).provider, "openrouter");

    const auto events = capture.events();
    // Exactly one event: a model that loses all its backends is reported, but the two unmatched
    // entries of `mixed` are dropped without a message. The size is asserted first because the
    // next lines index into the list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::Debug);
    EXPECT_EQ(events[0].target, "nimbra_trevalo_lib::registry");
    EXPECT_EQ(events[0].message, "Skipping model unkeyed - no available backends");
}

// An empty provider map is valid input. Queries then give empty lists or a null pointer, while the
// three models read from the file stay configured.
TEST(RegistryResolution, WithoutInstancesNothingIsActive) {
    const auto registry = from_yaml(kModels, {});
    EXPECT_TRUE(registry.active_models().empty());
    EXPECT_TRUE(registry.list_models().empty());
    EXPECT_EQ(registry.get_cheapest_model(), nullptr);
    EXPECT_EQ(registry.configured_models().size(), 3u);
}

TEST(RegistryLookup, ExactIdsAndListingInIdOrder) {
    const auto registry = from_yaml(kModels, instances({"groq", "openrouter"}));
    EXPECT_NE(registry.get_model("Plain"), nullptr);
    // Ids are compared character by character: other letter case or a trailing space makes a
    // different id, and the result is null.
    EXPECT_EQ(registry.get_model("plain"), nullptr);
    EXPECT_EQ(registry.get_model("MIXED"), nullptr);
    EXPECT_EQ(registry.get_model("mixed "), nullptr);

    // The order is that of the ids, not of the file: `Plain` is written last but comes first,
    // because capital P sorts before small m. Plain sets neither tier nor context window, so it
    // must equal a ModelInfo that leaves both at their defaults.
    EXPECT_THAT(registry.list_models(),
                ElementsAre(ModelInfo{.id = "Plain", .display_name = "Plain"},
                            ModelInfo{.id = "mixed",
                                      .display_name = "Mixed",
                                      .capabilities = {"chat", "tts"},
                                      .context_window = 8192,
                                      .tier = ModelTier::Premium}));
}

// A backend costs the sum of its input and output cost, and a model costs as much as its cheapest
// backend. The sums for `b-premium` are 10, NaN and 2, so it costs 2; `e-premium` costs 6; `c-tie`
// (0.5 + 0.5) and `d-tie` (1 + 0) both cost 1. `a-nan` comes first in id order, so a comparison
// that let NaN stick would show up as the wrong pick.
TEST(RegistryLookup, CheapestModelByItsCheapestBackend) {
    const auto registry = from_yaml(R"(
models:
  a-nan:
    display_name: Incomparable only
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: .nan, output_cost: 0}
  b-premium:
    display_name: Premium, cheap through its second backend
    tier: premium
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: 5, output_cost: 5}
      - {provider: groq, model_id: y, priority: 1, input_cost: 1, output_cost: .nan}
      - {provider: groq, model_id: z, priority: 1, input_cost: 1, output_cost: 1}
  c-tie:
    display_name: As cheap as d, met first
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: 0.5, output_cost: 0.5}
  d-tie:
    display_name: As cheap as c
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: 1, output_cost: 0}
  e-premium:
    display_name: Dearer premium
    tier: premium
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: 3, output_cost: 3}
)",
                                    instances({"groq"}));
    // Turns a null result into the text "none", so a missing model can be compared and printed
    // like an id.
    const auto id = [](const InternalModelInfo* model) {
        return model != nullptr ? model->id : std::string("none");
    };
    // Of the two models costing 1, the one met first stays, so a later equal cost does not replace
    // the pick.
    EXPECT_EQ(id(registry.get_cheapest_model()), "c-tie");
    EXPECT_EQ(id(registry.get_cheapest_model(ModelTier::Premium)), "b-premium");
    // Models without a `tier` key count as Regular, which leaves `a-nan`, `c-tie` and `d-tie` to
    // choose from.
    EXPECT_EQ(id(registry.get_cheapest_model(ModelTier::Regular)), "c-tie");

    // A model whose sums are all incomparable costs the largest finite double: it is the pick
    // only when it is met first and nothing finite follows.
    const auto only_nan = from_yaml(R"(
models:
  a-nan:
    display_name: A
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: .nan, output_cost: 0}
  b-nan:
    display_name: B
    backends:
      - {provider: groq, model_id: x, priority: 1, input_cost: 0, output_cost: .nan}
)",
                                    instances({"groq"}));
    EXPECT_EQ(id(only_nan.get_cheapest_model()), "a-nan");
    // Neither model sets a tier, so the Premium filter leaves no candidate and the result is null.
    EXPECT_EQ(id(only_nan.get_cheapest_model(ModelTier::Premium)), "none");
}

// A temporary working directory with a parent of its own, a home and an XDG directory.
class ModelsFileSearch : public ::testing::Test {
  protected:
    // Has to stay the first member: members are initialized in declaration order, and the paths
    // below are built from it.
    TempDir dir;
    std::filesystem::path parent = dir.path() / "parent";
    std::filesystem::path cwd = parent / "work";
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path xdg = dir.path() / "xdg";

    // Creates `parent` along with `work`. The working directory must exist even when a case puts
    // no file in it, because on POSIX a path such as `work/../m.yml` resolves only if `work` is
    // there.
    void SetUp() override { std::filesystem::create_directories(cwd); }

    config::MapEnvironment env(std::map<std::string, std::string> vars) const {
        return config::MapEnvironment(std::move(vars), cwd);
    }
};

// The order covered is the path as given, `config/`, the parent directory, then `trevalo/` below
// the XDG directory or below `.config` in the home. Hits near the working directory come back as
// relative paths, hits in the user directories as absolute ones, and a failed search returns the
// input unchanged.
TEST_F(ModelsFileSearch, TriesTheFixedPlacesInOrder) {
    struct Case {
        std::string name;
        std::vector<std::filesystem::path> files;  // created before the search
        std::map<std::string, std::string> vars;
        std::string path;
        // Paths compare element by element without normalization, so `../m.yml` and the absolute
        // path of the same file would count as different.
        std::filesystem::path expected;
    };
    const std::string h = home.string();
    const std::string x = xdg.string();
    // In the absolute path case the only file created is a decoy below `config`. relative_path()
    // drops the root first, because appending an absolute path with `/` would replace everything
    // to its left.
    const std::vector<Case> cases{
        {"found where it is", {cwd / "m.yml", cwd / "config/m.yml"}, {}, "m.yml", "m.yml"},
        {"config before ..", {cwd / "config/m.yml", parent / "m.yml"}, {}, "m.yml", "config/m.yml"},
        {"the parent directory", {parent / "m.yml"}, {}, "m.yml", "../m.yml"},
        {"nested relative path", {cwd / "config/sub/m.yml"}, {}, "sub/m.yml", "config/sub/m.yml"},
        {"the XDG directory",
         {xdg / "trevalo/m.yml", home / ".config/trevalo/m.yml"},
         {{"XDG_CONFIG_HOME", x}, {"HOME", h}},
         "m.yml",
         xdg / "trevalo/m.yml"},
        {"a relative XDG directory is ignored",
         {cwd / "rel/trevalo/m.yml", home / ".config/trevalo/m.yml"},
         {{"XDG_CONFIG_HOME", "rel"}, {"HOME", h}},
         "m.yml",
         home / ".config/trevalo/m.yml"},
        {"an empty XDG directory is ignored",
         {home / ".config/trevalo/m.yml"},
         {{"XDG_CONFIG_HOME", ""}, {"HOME", h}},
         "m.yml",
         home / ".config/trevalo/m.yml"},
        {"the working directory wins over the home",
         {parent / "m.yml", home / ".config/trevalo/m.yml"},
         {{"HOME", h}},
         "m.yml",
         "../m.yml"},
        {"an absolute path is never searched",
         {cwd / "config" / (dir.path() / "abs.yml").relative_path()},
         {},
         (dir.path() / "abs.yml").string(),
         dir.path() / "abs.yml"},
        {"nothing found, no home", {}, {{"XDG_CONFIG_HOME", "rel"}}, "m.yml", "m.yml"},
        {"nothing found", {}, {{"XDG_CONFIG_HOME", x}, {"HOME", h}}, "m.yml", "m.yml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of a case must be gone before the next one runs: `m.yml` left in the working
        // directory by the first case would win the later searches. EXPECT keeps going after a
        // mismatch, so the removal below still happens.
        for (const auto& file : c.files) write_text(file, "models:\n");
        EXPECT_EQ(find_models_file(c.path, env(c.vars)), c.expected);
        for (const auto& file : c.files) std::filesystem::remove(file);
    }
}

TEST_F(ModelsFileSearch, LoadResolvesTheFoundFileAndNamesIt) {
    diag::ScopedCapture capture;
    const auto found = xdg / "trevalo/models.yml";
    write_text(found, R"(
models:
  one:
    display_name: One
    backends:
      - {provider: groq, model_id: g, priority: 1, input_cost: 1, output_cost: 1}
  two:
    display_name: Two
    backends:
      - {provider: openai, model_id: o, priority: 1, input_cost: 1, output_cost: 1}
)");
    const auto registry =
        Registry::load("models.yml", instances({"groq"}), env({{"XDG_CONFIG_HOME", xdg.string()}}));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // registry that loaded.
    ASSERT_TRUE(registry.has_value()) << registry.error().message();
    EXPECT_NE((*registry)->get_model("one"), nullptr);
    EXPECT_EQ((*registry)->get_model("two"), nullptr);
    EXPECT_EQ((*registry)->configured_models().size(), 2u);
    // The count covers inactive models too.
    EXPECT_TRUE(capture.contains("Loaded 2 models from " + found.string()));
    EXPECT_TRUE(capture.contains("Skipping model two - no available backends"));
}

TEST_F(ModelsFileSearch, LoadFailuresNameThePathThatWasUsed) {
    const auto missing = (dir.path() / "missing.yml").string();
    // A decoy at the place a search of `config` would reach. If the absolute path were searched,
    // the load would pick up this file and the read error below would not appear.
    write_text(cwd / "config" / (dir.path() / "missing.yml").relative_path(), "models:\n");
    const auto unread = Registry::load(missing, instances({"groq"}), env({}));
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().message(), "Failed to read config file: " + missing);
    // The underlying reason is kept as a separate cause, so the message itself holds just the step
    // and the path.
    EXPECT_EQ(unread.error().causes().size(), 1u);

    const auto broken = xdg / "trevalo/broken.yml";
    // Well-formed YAML in which model `x` has no `backends`, so reading succeeds and the parse
    // step is the one that fails.
    write_text(broken, "models:\n  x:\n    display_name: X\n");
    const auto unparsed =
        Registry::load("broken.yml", instances({"groq"}), env({{"XDG_CONFIG_HOME", xdg.string()}}));
    ASSERT_FALSE(unparsed.has_value());
    // The message carries the resolved path in the XDG directory, not the `broken.yml` that was
    // asked for.
    EXPECT_EQ(unparsed.error().message(), "Failed to parse config file: " + broken.string());
    EXPECT_EQ(unparsed.error().causes().size(), 1u);
}

}  // namespace
}  // namespace trevalo::registry
