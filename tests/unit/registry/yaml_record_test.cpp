// The rules a record's field table applies, on a record whose defaults differ from its initial
// values.

#include "registry/yaml_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trevalo::registry {
namespace {

// Initial values that no default of the table repeats, so a default left unapplied shows.
struct Sample {
    std::string name = "initial";
    // The table's default is 7, so a 99 in a result would mean the default was never applied.
    std::uint32_t count = 99;
    std::vector<std::string> tags = {"initial"};
};

// Decides by the resolved kind, not by the text: a plain `2` is an Int and is refused, although
// its text could be copied as a string. The second argument of invalid_type becomes the "expected
// ..." end of the message.
std::expected<std::string, DecodeError> read_text(const Value& value) {
    if (value.kind != NodeKind::String) return std::unexpected(invalid_type(value, "a string"));
    return value.node.Scalar();
}

std::expected<std::uint32_t, DecodeError> read_count(const Value& value) {
    if (value.kind != NodeKind::Int) return std::unexpected(invalid_type(value, "a count"));
    return static_cast<std::uint32_t>(parse_integer(value.node.Scalar()).magnitude);
}

std::expected<std::vector<std::string>, DecodeError> read_tags(const Value& value) {
    // Each element goes through read_text, and a failing one adds its index to the error path, as
    // in `s.tags[1]`. The description is used when the value is not a sequence at all.
    return read_sequence<std::string>(value, "a list of tags", read_text);
}

std::expected<Sample, DecodeError> read_sample(const Value& value) {
    // The three kinds of field differ in how they take absence and null. `name` must be present,
    // and a null goes to its reader, which refuses it. `count` becomes 7 when missing or null.
    // `tags` must be present, but null gives the default list.
    static const auto kTable =
        record("a sample mapping", required("name", &Sample::name, read_text),
               optional("count", &Sample::count, read_count, 7),
               null_allowed("tags", &Sample::tags, read_tags, {"default"}));
    return read_record(value, kTable);
}

TEST(YamlRecord, TheFieldTableDecidesPresenceDefaultsAndErrors) {
    struct Case {
        std::string yaml;
        std::expected<Sample, std::string> result;
    };
    const auto sample = [](std::string name, std::uint32_t count, std::vector<std::string> tags) {
        return Sample{std::move(name), count, std::move(tags)};
    };
    // Returns std::unexpected so that a plain message converts into the error side of
    // Case::result.
    const auto refused = [](std::string error) { return std::unexpected(std::move(error)); };
    // Columns count from the start of the whole line, and the "s: " put in front takes three, so
    // the record itself begins at column 4. A missing field is reported there; a bad value or
    // repeated key at its own position. A null record acts as an empty mapping, and of its two
    // missing fields the first in the table is named. Unknown keys are skipped along with their
    // values, even one with an unsupported tag, and an empty list stays empty instead of taking
    // the default.
    const std::vector<Case> cases = {
        {"{name: a, count: 3, tags: [x, y]}", sample("a", 3, {"x", "y"})},
        {"{name: a, tags: [x]}", sample("a", 7, {"x"})},
        {"{name: a, count: ~, tags: ~}", sample("a", 7, {"default"})},
        {"{tags: [], name: a, other: !bad x, 1: 2, [k]: v}", sample("a", 7, {})},
        {"{name: a}", refused("s: missing field `tags` at line 1 column 4")},
        {"{count: 1, tags: []}", refused("s: missing field `name` at line 1 column 4")},
        {"~", refused("s: missing field `name` at line 1 column 4")},
        {"[a]",
         refused("s: invalid type: a sequence, expected a sample mapping at line 1 column 4")},
        {"{name: ~, tags: []}",
         refused("s.name: invalid type: null, expected a string at line 1 column 11")},
        {"{name: a, tags: [], name: b}", refused("s: duplicate field `name` at line 1 column 24")},
        {"{name: a, tags: [x, 2]}",
         refused("s.tags[1]: invalid type: integer `2`, expected a string at line 1 column 24")},
        {"{name: a, tags: x}",
         refused(
             "s.tags: invalid type: string \"x\", expected a list of tags at line 1 column 20")},
        {"{name: a, count: !!int x, tags: []}",
         refused("s.count: invalid value `x` for tag !!int at line 1 column 21")},
    };
    for (const auto& c : cases) {
        const auto root = YAML::Load("s: " + c.yaml);
        const auto decoded = read_node(root["s"], "s", read_sample);
        // Fatal, because the lines below read the same side of both results.
        ASSERT_EQ(decoded.has_value(), c.result.has_value()) << c.yaml;
        if (decoded) {
            // Sample has no equality operator, so its fields are compared one at a time.
            EXPECT_EQ(decoded->name, c.result->name) << c.yaml;
            EXPECT_EQ(decoded->count, c.result->count) << c.yaml;
            EXPECT_EQ(decoded->tags, c.result->tags) << c.yaml;
        } else {
            EXPECT_EQ(decoded.error().message(), c.result.error()) << c.yaml;
        }
    }
}

}  // namespace
}  // namespace trevalo::registry
