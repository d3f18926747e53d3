// How the kind of a YAML value is decided, and how its text reads as a number.

#include "registry/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

namespace trevalo::registry {
namespace {

// The value of the key `v` in a one-line mapping, so that a quoted or tagged scalar keeps its
// style.
YAML::Node value_of(const std::string& yaml) {
    // A yaml-cpp node shares ownership of its document's memory, so the result stays valid after
    // the temporary root is gone. Empty text leaves `v` without a value, which is how the Null row
    // for "" works.
    return YAML::Load("v: " + yaml)["v"];
}

TEST(YamlScalar, KindsFollowTheCoreSchema) {
    struct Case {
        std::string yaml;
        std::expected<NodeKind, std::string> kind;
    };
    const auto refused = [](std::string problem) { return std::unexpected(std::move(problem)); };
    // Plain text is matched by exact form: the prefixes `0x` and `0o` are lower case and take no
    // sign, so `0X1F` and `-0x1F` are strings, as is `0o8`, since 8 is no octal digit. Quotes make
    // a string whatever the text, unless a tag says otherwise, as in `!!int "3"`. A tag must fit
    // its text, so `!!int 1.5` is refused, yet `!!float` also takes integer forms and `!!null`
    // takes any text.
    const std::vector<Case> cases = {
        {"true", NodeKind::Bool},
        {"FALSE", NodeKind::Bool},
        {"yes", NodeKind::String},
        {"tRue", NodeKind::String},
        {"12", NodeKind::Int},
        {"+7", NodeKind::Int},
        {"-0", NodeKind::Int},
        {"0x1F", NodeKind::Int},
        {"0X1F", NodeKind::String},
        {"-0x1F", NodeKind::String},
        {"0o17", NodeKind::Int},
        {"0o8", NodeKind::String},
        {"0x", NodeKind::String},
        {"1.5", NodeKind::Float},
        {".5", NodeKind::Float},
        {"5.", NodeKind::Float},
        {"1e3", NodeKind::Float},
        {"-2.5E-3", NodeKind::Float},
        {"1e", NodeKind::String},
        {".", NodeKind::String},
        {"-.inf", NodeKind::Float},
        {".NaN", NodeKind::Float},
        {"-.nan", NodeKind::String},
        {".Nan", NodeKind::String},
        {"\"12\"", NodeKind::String},
        {"'true'", NodeKind::String},
        {"~", NodeKind::Null},
        {"null", NodeKind::Null},
        {"", NodeKind::Null},
        {"[1]", NodeKind::Sequence},
        {"{a: 1}", NodeKind::Mapping},
        {"!!str 12", NodeKind::String},
        {"!!int \"3\"", NodeKind::Int},
        {"!!float 2", NodeKind::Float},
        {"!!float 0x10", NodeKind::Float},
        {"!!bool True", NodeKind::Bool},
        {"!!null x", NodeKind::Null},
        {"!!int 1.5", refused("invalid value `1.5` for tag !!int")},
        {"!!bool yes", refused("invalid value `yes` for tag !!bool")},
        {"!!float x", refused("invalid value `x` for tag !!float")},
        {"!!binary aGk=", refused("unsupported tag `tag:yaml.org,2002:binary`")},
        {"!custom x", refused("unsupported tag `!custom`")},
    };
    // Refused rows compare the whole message. It has no path or position here; the record tests
    // show both added around it.
    for (const auto& c : cases) EXPECT_EQ(resolve_kind(value_of(c.yaml)), c.kind) << c.yaml;
}

TEST(YamlScalar, NumbersReadInEveryForm) {
    struct Case {
        std::string text;
        double value;
    };
    // Integer forms are read as numbers too: `0o17` is 1 * 8 + 7 = 15. A value too large for a
    // double becomes an infinity of the same sign, and one too small becomes zero, so neither is
    // an error.
    const std::vector<Case> floats = {
        {"1.5", 1.5},
        {"-.5", -0.5},
        {"+1e3", 1000.0},
        {"0x10", 16.0},
        {"0o17", 15.0},
        {".INF", std::numeric_limits<double>::infinity()},
        {"-.Inf", -std::numeric_limits<double>::infinity()},
        {"1e999", std::numeric_limits<double>::infinity()},
        {"-1e999", -std::numeric_limits<double>::infinity()},
        {"1e-999", 0.0},
    };
    for (const auto& c : floats) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
    // NaN is unequal even to itself, so it can't be a row in the table above.
    EXPECT_TRUE(std::isnan(parse_float(".nan")));
    // Negative zero compares equal to zero, so only the sign bit shows that the sign survived the
    // underflow.
    EXPECT_TRUE(std::signbit(parse_float("-1e-999")));

    // Sign and magnitude are kept apart, so `-42` reads as negative with magnitude 42 and the
    // magnitude can use all 64 bits.
    struct IntegerCase {
        std::string text;
        bool negative;
        bool overflow;
        std::uint64_t magnitude;
    };
    // The limit is 2^64 - 1, the largest magnitude that fits. One more overflows, in decimal as
    // well as in hexadecimal, where a 1 followed by sixteen zeros is 2^64.
    const std::vector<IntegerCase> integers = {
        {"42", false, false, 42},
        {"-42", true, false, 42},
        {"+0", false, false, 0},
        {"0xff", false, false, 255},
        {"0o777", false, false, 511},
        {"18446744073709551615", false, false, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", false, true, 0},
        {"0x10000000000000000", false, true, 0},
    };
    for (const auto& c : integers) {
        const auto integer = parse_integer(c.text);
        EXPECT_EQ(integer.negative, c.negative) << c.text;
        EXPECT_EQ(integer.overflow, c.overflow) << c.text;
        // After an overflow only the flag counts; the zero in those rows is never compared.
        if (!c.overflow) {
            EXPECT_EQ(integer.magnitude, c.magnitude) << c.text;
        }
    }
}

}  // namespace
}  // namespace trevalo::registry
