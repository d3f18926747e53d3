/*
 * Checks how the models file is read from YAML and written back to it. Parsing tests feed text to
 * parse_models_yaml and compare the records, or the complete error with its path and position.
 * Writing tests pin the exact text of emit_models_yaml, and a round trip through
 * save_models_config and load_models_config must return equal records for awkward strings and
 * extreme numbers. The file tests work in a temporary directory and also cover failed reads and
 * writes, the kept file mode and the log events.
 */
#include "registry/loader.hpp"

#include "diag/capture.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/temp_dir.hpp"

namespace trevalo::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Reports a parse failure with the YAML and its error, then returns an empty config. Later lookups
// with at() would then throw, so the first failure printed is the one to read.
ModelsConfig parse_ok(const std::string& yaml) {
    auto parsed = parse_models_yaml(yaml);
    EXPECT_TRUE(parsed.has_value()) << yaml << "\n" << parsed.error();
    return parsed.value_or(ModelsConfig{});
}

TEST(ModelsFileRead, OptionalFieldsDefaultAndUnknownKeysAreIgnored) {
    // Unknown keys sit at three levels here: version in the document, owner in a model and region
    // in a backend. The second big entry ends in a backends key with no value, which is a YAML
    // null.
    const auto config = parse_ok(R"(
version: 3
models:
  small:
    display_name: Small
    owner: nobody
    backends:
      - provider: groq
        model_id: llama
        priority: 2
        input_cost: 3
        output_cost: 0.25
        region: eu
  big:
    display_name: first
    backends: []
  big:
    display_name: Big
    tier: premium
    capabilities: [chat, tts]
    context_window: 4294967295
    backends:
)");
    ASSERT_EQ(config.models.size(), 2u);
    const auto& small = config.models.at("small");
    EXPECT_EQ(small.display_name, "Small");
    // The small model leaves out tier, capabilities and context_window, so these three checks show
    // the defaults.
    EXPECT_EQ(small.tier, ModelTier::Regular);
    EXPECT_TRUE(small.capabilities.empty());
    EXPECT_EQ(small.context_window, 0u);
    // The cost is written as the integer 3 and must arrive as the double 3.0.
    EXPECT_THAT(small.backends, ElementsAre(Backend{"groq", "llama", 2, 3.0, 0.25}));

    // The later entry of a repeated id replaces the earlier one.
    const auto& big = config.models.at("big");
    EXPECT_EQ(big.display_name, "Big");
    EXPECT_EQ(big.tier, ModelTier::Premium);
    EXPECT_THAT(big.capabilities, ElementsAre("chat", "tts"));
    EXPECT_EQ(big.context_window, 4294967295u);
    // A null is accepted for the list of backends and means an empty list; the next checks show
    // the same for models. A null display_name, by contrast, is refused.
    EXPECT_TRUE(big.backends.empty());

    EXPECT_TRUE(parse_ok("models:\n").models.empty());
    EXPECT_TRUE(parse_ok("models: {}\n").models.empty());
}

TEST(ModelsFileRead, ScalarForms) {
    // String fields keep the source text of a plain scalar even if it looks like a number or a
    // boolean, so 123, 4.5 and true become strings. Number fields resolve the scalar first and
    // accept a sign, hex, octal, exponents and the special float words.
    const auto config = parse_ok(R"(
models:
  123:
    display_name: 4.5
    context_window: 0x10
    backends:
      - provider: "openai"
        model_id: true
        priority: +7
        input_cost: 1e3
        output_cost: .inf
      - {provider: p, model_id: m, priority: 0o17, input_cost: -.5, output_cost: .nan}
      - {provider: p, model_id: m, priority: !!int "3", input_cost: !!float 2, output_cost: 0x10}
)");
    const auto& model = config.models.at("123");
    EXPECT_EQ(model.display_name, "4.5");
    EXPECT_EQ(model.context_window, 16u);
    ASSERT_EQ(model.backends.size(), 3u);
    EXPECT_EQ(model.backends[0].model_id, "true");
    EXPECT_EQ(model.backends[0].priority, 7u);
    EXPECT_EQ(model.backends[0].input_cost, 1000.0);
    EXPECT_EQ(model.backends[0].output_cost, std::numeric_limits<double>::infinity());
    // 0o17 is octal: 1 * 8 + 7 = 15.
    EXPECT_EQ(model.backends[1].priority, 15u);
    EXPECT_EQ(model.backends[1].input_cost, -0.5);
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(model.backends[1].output_cost));
    // The quoted "3" counts as an integer only because of its !!int tag; a quoted "1" without a
    // tag is refused in the next test.
    EXPECT_EQ(model.backends[2].priority, 3u);
    EXPECT_EQ(model.backends[2].input_cost, 2.0);
    EXPECT_EQ(model.backends[2].output_cost, 16.0);
}

// The error is compared in full, so a change of wording, path or column breaks the case.
struct RefusedCase {
    std::string yaml;
    std::string error;
};

// Repeated field names are refused, unlike repeated model ids, where the later entry wins.
TEST(ModelsFileRead, RefusedFilesNameThePathAndPosition) {
    const std::string model_head = "models:\n  m:\n    display_name: M\n";
    const std::string backend_head = model_head + "    backends:\n      - provider: p\n";
    // A missing field is reported where the mapping that lacks it starts, a duplicate at the
    // second key, and a wrong value at the value itself. If several fields are missing, the first
    // in declared order is named: a backend without priority and output_cost reports priority. A
    // bad value wins over a missing field, as with priority: 1.5 in a backend that has no model_id
    // either.
    const std::vector<RefusedCase> cases = {
        {"", "the file holds no YAML document"},
        {"# nothing but a comment\n", "the file holds no YAML document"},
        {"models: {}\n---\nmodels: {}\n",
         "the file holds more than one YAML document (the second at line 3 column 1)"},
        {"- models\n", "invalid type: a sequence, expected a mapping at line 1 column 1"},
        {"other: 1\n", "missing field `models` at line 1 column 1"},
        {"models: {}\nmodels: {}\n", "duplicate field `models` at line 2 column 1"},
        {"models: [a]\n",
         "models: invalid type: a sequence, expected a mapping at line 1 column 9"},
        {"models:\n  m: {display_name: a, display_name: b, backends: []}\n",
         "models.m: duplicate field `display_name` at line 2 column 24"},
        {model_head + "    backends: []\n    backends: []\n",
         "models.m: duplicate field `backends` at line 5 column 5"},
        {backend_head + "        provider: q\n",
         "models.m.backends[0]: duplicate field `provider` at line 6 column 9"},
        {"models:\n  m: {backends: []}\n",
         "models.m: missing field `display_name` at line 2 column 6"},
        {model_head, "models.m: missing field `backends` at line 3 column 5"},
        {"models:\n  m:\n", "models.m: missing field `display_name` at line 3 column 1"},
        {model_head + "    backends:\n      - {model_id: x}\n",
         "models.m.backends[0]: missing field `provider` at line 5 column 9"},
        {backend_head + "        model_id: x\n        input_cost: 1\n",
         "models.m.backends[0]: missing field `priority` at line 5 column 9"},
        {backend_head + "        model_id: x\n        priority: 1\n        input_cost: 1\n",
         "models.m.backends[0]: missing field `output_cost` at line 5 column 9"},
        {model_head + "    tier: Premium\n    backends: []\n",
         "models.m.tier: unknown variant `Premium`, expected `premium` or `regular` at line 4 "
         "column 11"},
        {model_head + "    context_window: 4294967296\n    backends: []\n",
         "models.m.context_window: invalid value: integer `4294967296`, expected an unsigned "
         "32-bit integer at line 4 column 21"},
        {model_head + "    context_window: -1\n    backends: []\n",
         "models.m.context_window: invalid value: integer `-1`, expected an unsigned 32-bit "
         "integer at line 4 column 21"},
        {model_head + "    context_window: 99999999999999999999999\n    backends: []\n",
         "models.m.context_window: invalid value: integer `99999999999999999999999`, expected an "
         "unsigned 32-bit integer at line 4 column 21"},
        {backend_head + "        priority: 1.5\n",
         "models.m.backends[0].priority: invalid type: floating point `1.5`, expected an "
         "unsigned 32-bit integer at line 6 column 19"},
        {backend_head + "        priority: \"1\"\n",
         "models.m.backends[0].priority: invalid type: string \"1\", expected an unsigned 32-bit "
         "integer at line 6 column 19"},
        {backend_head + "        model_id: x\n        priority: 1\n        input_cost: cheap\n",
         "models.m.backends[0].input_cost: invalid type: string \"cheap\", expected a number at "
         "line 8 column 21"},
        {backend_head + "        output_cost: true\n",
         "models.m.backends[0].output_cost: invalid type: boolean `true`, expected a number at "
         "line 6 column 22"},
        {model_head + "    capabilities: chat\n    backends: []\n",
         "models.m.capabilities: invalid type: string \"chat\", expected a sequence of strings at "
         "line 4 column 19"},
        {model_head + "    capabilities: [chat, [x]]\n    backends: []\n",
         "models.m.capabilities[1]: invalid type: a sequence, expected a string at line 4 column "
         "26"},
        {model_head + "    backends: {}\n",
         "models.m.backends: invalid type: a mapping, expected a sequence of backends at line 4 "
         "column 15"},
        {"models:\n  m:\n    display_name: ~\n    backends: []\n",
         "models.m.display_name: invalid type: null, expected a string at line 3 column 19"},
        {"models:\n  m:\n    display_name: !custom x\n    backends: []\n",
         "models.m.display_name: unsupported tag `!custom` at line 3 column 19"},
        {"models:\n  ~: {display_name: a, backends: []}\n",
         "models: invalid type: null, expected a model id string at line 2 column 3"},
        {"models:\n  m: [\n", "end of sequence flow not found at line 3 column 1"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_models_yaml(c.yaml);
        // Reading error() is valid only on a failed parse, so the test stops here if the text was
        // accepted.
        ASSERT_FALSE(parsed.has_value()) << c.yaml;
        EXPECT_EQ(parsed.error(), c.error) << c.yaml;
    }
}

// Backend values go by position: provider, model id, priority, input cost, output cost.
ModelConfig sample_model() {
    return ModelConfig{.display_name = "GPT-4o",
                       .tier = ModelTier::Premium,
                       .capabilities = {"chat", "vision"},
                       .context_window = 128000,
                       .backends = {{"openai", "gpt-4o", 1, 2.5, 10.0},
                                    {"openrouter", "openai/gpt-4o", 2, 3.0, 0.0}}};
}

TEST(ModelsFileWrite, WritesEveryKeyInDeclaredOrder) {
    ModelMap models;
    models["gpt-4o"] = sample_model();
    // Inserted last but expected first, since models are written in id order. Its unset fields
    // must be written out with their defaults.
    models["bare"] = ModelConfig{.display_name = "Bare"};
    const auto text = emit_models_yaml(models);
    ASSERT_TRUE(text.has_value());
    // Ids and other free text are quoted, so a name such as true or 123 cannot be taken for
    // another type on reading. The tier is a fixed word and stays plain.
    EXPECT_EQ(*text, R"(models:
  "bare":
    display_name: "Bare"
    tier: regular
    capabilities: []
    context_window: 0
    backends: []
  "gpt-4o":
    display_name: "GPT-4o"
    tier: premium
    capabilities:
      - "chat"
      - "vision"
    context_window: 128000
    backends:
      - provider: "openai"
        model_id: "gpt-4o"
        priority: 1
        input_cost: 2.5
        output_cost: 10.0
      - provider: "openrouter"
        model_id: "openai/gpt-4o"
        priority: 2
        input_cost: 3.0
        output_cost: 0.0
)");
    // With no models the map is written inline as {}, so the value stays a mapping and does not
    // become a null.
    EXPECT_EQ(emit_models_yaml({}), "models: {}\n");
}

TEST(ModelsFileWrite, CostsUseTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        std::string text;
    };
    // Finite values keep a decimal point, even in exponent form: 1e16 becomes 1.0e+16. The pairs
    // 1e-5 with 1e-7 and 9999999999999998.0 with 1e16 lie on either side of the switch from fixed
    // to exponent form.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {3.0, "3.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {1e-7, "1.0e-07"},
        {1.5e20, "1.5e+20"},
        {1e16, "1.0e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {std::numeric_limits<double>::infinity(), ".inf"},
        {-std::numeric_limits<double>::infinity(), "-.inf"},
        {std::numeric_limits<double>::quiet_NaN(), ".nan"},
    };
    for (const auto& c : cases) {
        ModelMap models;
        models["m"] = ModelConfig{.display_name = "m", .backends = {{"p", "x", 0, c.value, 0.0}}};
        const auto text = emit_models_yaml(models);
        ASSERT_TRUE(text.has_value());
        // The newline in the pattern marks the end of the number; without it, 0.1 would also match
        // a longer text such as 0.1000001.
        EXPECT_THAT(*text, HasSubstr("input_cost: " + c.text + "\n")) << c.text;
    }
}

TEST(ModelsFileWrite, SaveThenLoadGivesTheSameRecords) {
    // These strings look like other YAML types, start with YAML indicators, or hold characters a
    // reader could fold, strip or reject, such as line separators and control bytes. The entry
    // with a NUL passes its length of 8, because construction from a bare literal would stop at
    // the NUL after three characters.
    const std::vector<std::string> awkward = {
        "",
        "true",
        "123",
        "~",
        "null",
        "1.5",
        "0x1F",
        ".inf",
        "yes",
        "- dash",
        "a: b",
        "#hash",
        "x #y",
        "quote\"s",
        "'single'",
        "back\\slash",
        "multi\nline",
        "tab\there",
        " padded ",
        "{flow}",
        "[seq]",
        "*star",
        "&amp",
        "!bang",
        "%pct",
        "@at",
        "`tick",
        "|lit",
        ">fold",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "\x01\x7F",
        "nel\xC2\x85",
        "ls\xE2\x80\xA8",
        "bom\xEF\xBB\xBF",
        "nonchar\xEF\xBF\xBE\xEF\xBF\xBF",
        "c1\xC2\x9F",
        std::string("nul\0byte", 8),
        "---",
        "...",
    };
    ModelMap models;
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        const auto& text = awkward[i];
        // The string is used as id, display name, capability, provider and model id, so each place
        // that writes text has to quote it. The index varies the rest: i = 3 gives the premium
        // tier, a window of 3000 and a cost of 0.30000000000000004, which survives only if enough
        // digits are written.
        models[text] = ModelConfig{.display_name = text,
                                   .tier = i % 2 ? ModelTier::Premium : ModelTier::Regular,
                                   .capabilities = {text, "chat"},
                                   .context_window = static_cast<std::uint32_t>(i * 1000),
                                   .backends = {{text, text, static_cast<std::uint32_t>(i),
                                                 0.1 * static_cast<double>(i), 1e-9}}};
    }
    // Covers the ends of the number ranges, including the smallest subnormal double, and 1.0 /
    // 3.0, which has no finite decimal form. NaN is left out because it would make a record
    // unequal to itself.
    models["limits"] = ModelConfig{
        .display_name = "limits",
        .context_window = std::numeric_limits<std::uint32_t>::max(),
        .backends = {
            {"p", "m", std::numeric_limits<std::uint32_t>::max(),
             std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()},
            {"p", "m", 0, -std::numeric_limits<double>::infinity(), 1.0 / 3.0}}};

    TempDir dir;
    const auto file = dir / "modelsconfig.yml";
    ASSERT_TRUE(save_models_config(file, models).has_value());
    const auto loaded = load_models_config(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().causes().front() << "\n" << read_text(file);
    // Equal sizes rule out extra or merged ids; the loop below then finds missing or changed ones.
    EXPECT_EQ(loaded->models.size(), models.size());
    for (const auto& [id, model] : models) {
        ASSERT_TRUE(loaded->models.contains(id)) << id;
        EXPECT_EQ(loaded->models.at(id), model) << id;
    }
}

TEST(ModelsFileWrite, FailuresAndTheKeptMode) {
    TempDir dir;
    ModelMap models;
    models["m"] = sample_model();

    const auto missing_dir = dir / "no/such/dir/models.yml";
    const auto no_dir = save_models_config(missing_dir, models);
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().message(),
              "Failed to write models config to: " + missing_dir.string());
    // The only cause must be the system's own text for a missing path, taken from the error code
    // so that the test does not spell it out.
    EXPECT_EQ(no_dir.error().causes(),
              std::vector<std::string>{
                  std::make_error_code(std::errc::no_such_file_or_directory).message()});
    // Saving must not create parent directories, not even the first of the three that are absent.
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));

    const auto file = dir / "models.yml";
    write_text(file, "old");
    // 0640 differs from 0644 and 0600, the modes a newly created file commonly gets, so a replaced
    // file that lost its mode would be noticed below.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The byte 0xff cannot occur in UTF-8, so this name makes serialization fail, although the
    // other model is valid.
    models["bad"] = ModelConfig{.display_name = "\xff"};
    const auto bad_text = save_models_config(file, models);
    ASSERT_FALSE(bad_text.has_value());
    EXPECT_EQ(bad_text.error().message(), "Failed to serialize models config to YAML");
    // The old content must survive, so the text has to be complete before the target file is
    // changed.
    EXPECT_EQ(read_text(file), "old");

    models.erase("bad");
    ASSERT_TRUE(save_models_config(file, models).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns with the mode and keeps the permission
    // and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640);
}

TEST(ModelsFileLoad, ErrorsCarryThePathAndLogLinesCountModels) {
    TempDir dir;
    const auto missing = dir / "missing.yml";
    const auto not_found = load_models_config(missing);
    ASSERT_FALSE(not_found.has_value());
    EXPECT_EQ(not_found.error().message(), "Failed to read config file: " + missing.string());
    EXPECT_EQ(not_found.error().causes().size(), 1u);

    const auto binary = dir / "binary.yml";
    // The bad byte sits in a comment, where it could not affect the data, yet the file is refused.
    // The message says read, not parse, so the encoding check belongs to the reading step.
    write_text(binary, "models: {}\n# \xff\n");
    EXPECT_EQ(load_models_config(binary).error().message(),
              "Failed to read config file: " + binary.string());

    const auto empty = dir / "empty.yml";
    write_text(empty, "");
    // An empty file can be read, so the failure moves to the parsing step, and the parser's own
    // message becomes the cause.
    const auto unparsed = load_models_config(empty);
    ASSERT_FALSE(unparsed.has_value());
    EXPECT_EQ(unparsed.error().message(), "Failed to parse config file: " + empty.string());
    EXPECT_EQ(unparsed.error().causes(),
              std::vector<std::string>{"the file holds no YAML document"});

    // Starts after the failed loads, so the two events expected below come from the save and the
    // load that follow.
    diag::ScopedCapture capture;
    const auto file = dir / "models.yml";
    ModelMap models;
    // The same record under two ids counts as two models, which is the number both log lines must
    // show.
    models["a"] = sample_model();
    models["b"] = sample_model();
    ASSERT_TRUE(save_models_config(file, models).has_value());
    ASSERT_TRUE(load_models_config(file).has_value());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Saved 2 models to " + file.string());
    EXPECT_EQ(events[1].message, "Loaded 2 models from " + file.string());
    for (const auto& event : events) {
        // The target is compared as literal text and does not match the C++ namespace, so it has
        // to be kept in step by hand.
        EXPECT_EQ(event.target, "nimbra_trevalo_lib::registry::loader");
        EXPECT_EQ(event.level, diag::Level::Info);
    }
}

}  // namespace
}  // namespace trevalo::registry
