/*
 * Tests the JSON reader at two levels: through parse, which builds a nlohmann::json value, and
 * through Reader itself, which is pulled step by step. Tables of malformed text pin the message,
 * kind and position of each refusal, and other tables pin string decoding and number types. The
 * remaining tests cover the quick path for unsigned integers, the nesting limit, and skipping and
 * rewinding. For Reader, a container is opened with next, and next_element must then be asked
 * before each of its values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace trevalo::json {
namespace {

struct BadText {
    std::string input;
    std::string message;
    ErrorKind kind;
    // Lines count from 1. The column is the number of bytes taken on that line up to and including
    // the one at fault, so empty input gives {1, 0} and two spaces, a line feed and a space give
    // {2, 1}.
    Position position;
};

TEST(JsonReader, RefusesMalformedTextWithMessageKindAndPosition) {
    const BadText cases[] = {
        {"", "EOF while parsing a value", ErrorKind::Eof, {1, 0}},
        {"  \n ", "EOF while parsing a value", ErrorKind::Eof, {2, 1}},
        {"[1,2", "EOF while parsing a list", ErrorKind::Eof, {1, 4}},
        {R"({"a":1)", "EOF while parsing an object", ErrorKind::Eof, {1, 6}},
        {R"("abc)", "EOF while parsing a string", ErrorKind::Eof, {1, 4}},
        {"tru", "EOF while parsing a value", ErrorKind::Eof, {1, 3}},
        {"1.", "EOF while parsing a value", ErrorKind::Eof, {1, 2}},
        {"}", "expected value", ErrorKind::Syntax, {1, 1}},
        {"[1,]", "trailing comma", ErrorKind::Syntax, {1, 4}},
        {R"({"a":1,})", "trailing comma", ErrorKind::Syntax, {1, 8}},
        {R"({"a" 1})", "expected `:`", ErrorKind::Syntax, {1, 6}},
        {"{1:2}", "key must be a string", ErrorKind::Syntax, {1, 2}},
        {"[1 2]", "expected `,` or `]`", ErrorKind::Syntax, {1, 4}},
        {R"({"a":1 "b":2})", "expected `,` or `}`", ErrorKind::Syntax, {1, 8}},
        {"[1}", "expected `,` or `]`", ErrorKind::Syntax, {1, 3}},
        {"trux", "expected ident", ErrorKind::Syntax, {1, 4}},
        {"nul1", "expected ident", ErrorKind::Syntax, {1, 4}},
        {"[01]", "invalid number", ErrorKind::Syntax, {1, 3}},
        {"-a", "invalid number", ErrorKind::Syntax, {1, 2}},
        {"1.e5", "invalid number", ErrorKind::Syntax, {1, 3}},
        {"1e+", "EOF while parsing a value", ErrorKind::Eof, {1, 3}},
        {"1e400", "number out of range", ErrorKind::Syntax, {1, 5}},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string",
         ErrorKind::Syntax,
         {1, 3}},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string",
         ErrorKind::Syntax,
         {1, 3}},
        {R"("\q")", "invalid escape", ErrorKind::Syntax, {1, 3}},
        {R"("\u12g4")", "invalid escape", ErrorKind::Syntax, {1, 6}},
        {R"("\ud800")", "unexpected end of hex escape", ErrorKind::Syntax, {1, 8}},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape", ErrorKind::Syntax, {1, 13}},
        {R"("\udc00")", "lone trailing surrogate in hex escape", ErrorKind::Syntax, {1, 7}},
        {"\"\xff\"", "invalid unicode code point", ErrorKind::Syntax, {1, 2}},
        {"\"\xc0\xaf\"", "invalid unicode code point", ErrorKind::Syntax, {1, 2}},
        {"\"\xe2\x28\xa1\"", "invalid unicode code point", ErrorKind::Syntax, {1, 3}},
        {"\"\xed\xa0\x80\"", "invalid unicode code point", ErrorKind::Syntax, {1, 3}},
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", ErrorKind::Syntax, {1, 3}},
        {"\"\xe2\x82", "EOF while parsing a string", ErrorKind::Eof, {1, 3}},
        {"[1] x", "trailing characters", ErrorKind::Syntax, {1, 5}},
        {"{}\n\n {", "trailing characters", ErrorKind::Syntax, {3, 2}},
        {"[\n1,\n  x]", "expected value", ErrorKind::Syntax, {3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = parse(c.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().position, c.position);
        // Holds for both kinds in the table: input that ends early is classed with syntax errors.
        EXPECT_TRUE(result.error().is_syntax());
    }
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("x\u0000y")", std::string("x\0y", 3)},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        // A long escaped text: the scratch buffer must hold all of it.
        {"\"" + std::string(100, 'a') + "\\n" + std::string(100, 'b') + "\"",
         std::string(100, 'a') + "\n" + std::string(100, 'b')},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        auto result = parse(input);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->get<std::string>(), expected);
    }
}

TEST(JsonReader, KeepsIntegersExactAndOthersAsDouble) {
    using Type = nlohmann::json::value_t;
    struct Case {
        std::string input;
        Type type;
    };
    // The limits sit on both sides of the integer ranges: 18446744073709551615 stays unsigned, and
    // one more turns into a double. -0 is a double as well, because an integer cannot keep the
    // sign of zero.
    const Case cases[] = {
        {"0", Type::number_unsigned},
        {"18446744073709551615", Type::number_unsigned},
        {"-9223372036854775808", Type::number_integer},
        {"18446744073709551616", Type::number_float},
        {"-9223372036854775809", Type::number_float},
        {"-0", Type::number_float},
        {"1.0", Type::number_float},
        {"1e2", Type::number_float},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = parse(c.input);
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->type(), c.type);
    }
    // The type alone would not show a lost digit: the double nearest to this number is one higher.
    EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
    // Negative zero compares equal to zero, so only the sign bit can tell them apart.
    EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
    // Too small to represent reads as zero, like any JSON reader; too large is refused above.
    EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
    EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
}

// The short way takes only what the long one would read as the same unsigned value in range,
// and leaves everything else, untouched, to next().
TEST(JsonReader, TakesPlainUnsignedIntegersAtOnceAndLeavesTheRest) {
    // An empty taken means the quick path must decline and leave the input for next.
    struct Case {
        std::string input;
        std::uint64_t max;
        std::optional<std::uint64_t> taken;
    };
    constexpr std::uint64_t kAny = UINT64_MAX;
    // Nineteen digits always fit in 64 unsigned bits, but twenty may not. 12345678901234567890
    // would fit and is declined all the same, which costs only the slower path.
    const Case cases[] = {
        {"0", kAny, 0},
        {" 42,", kAny, 42},
        {"7}", kAny, 7},
        {"1234567890123456789", kAny, 1234567890123456789ULL},
        {"4294967295", 4294967295U, 4294967295U},
        {"4294967296", 4294967295U, std::nullopt},     // out of range: next() reports it
        {"12345678901234567890", kAny, std::nullopt},  // twenty digits: the long way
        {"01", kAny, std::nullopt},
        {"-1", kAny, std::nullopt},
        {"1.5", kAny, std::nullopt},
        {"1e3", kAny, std::nullopt},
        {"1E3", kAny, std::nullopt},
        {"\"1\"", kAny, std::nullopt},
        {"", kAny, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader reader(c.input);
        EXPECT_EQ(reader.take_plain_unsigned(c.max), c.taken);
        // A taken value has been consumed, so there is nothing left to compare with a fresh
        // reader.
        if (c.taken) continue;
        // Nothing consumed but white space: the long way reads the same value from the start.
        Reader fresh(c.input);
        const auto expected = fresh.next();
        const auto read = reader.next();
        ASSERT_EQ(read.has_value(), expected.has_value());
        if (!read) {
            // The rendered error includes the position, so a declined attempt that had moved the
            // reader would show up here.
            EXPECT_EQ(read.error().to_string(), expected.error().to_string());
        } else {
            EXPECT_EQ(read->kind, expected->kind);
            // Equal offsets prove that both readers stopped at the same byte, not merely that they
            // saw the same kind of value.
            EXPECT_EQ(reader.checkpoint().offset, fresh.checkpoint().offset);
        }
    }
}

// Builds balanced arrays, so nested(2) is [[]] and depth is the only possible reason for refusal.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, AcceptsDepth127AndRefuses128) {
    EXPECT_TRUE(parse(nested(127)).has_value());
    // Objects count towards the same limit as arrays. The innermost 1 is a scalar and adds no
    // level, so 127 objects pass.
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += R"({"a":)";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objects).has_value());

    auto refused = parse(nested(128));
    ASSERT_FALSE(refused.has_value());
    // The refused bracket is the first element of 127 open arrays, hence one [0] for each of them
    // and column 128.
    std::string path;
    for (int i = 0; i < 127; ++i) path += "[0]";
    EXPECT_EQ(refused.error().to_string(),
              path + ": recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(refused.error().kind, ErrorKind::Syntax);
}

// Building a value and skipping one are separate ways through the reader, and both must stop at
// the limit. Recursion that followed two million brackets could exhaust the stack.
TEST(JsonReader, RefusesHugeNestingWhenReadingAndWhenSkipping) {
    const std::string deep(2 * 1024 * 1024, '[');
    auto held = parse(deep);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().message, "recursion limit exceeded");

    Reader reader(deep);
    auto skipped = reader.skip();
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
    EXPECT_EQ(skipped.error().position, (Position{1, 128}));
}

// A skip has to consume the whole object, with its nested containers and escapes, so that the next
// element is the string.
TEST(JsonReader, SkipsWholeValuesAndCheckpointsRewind) {
    Reader reader(R"([{"a":[1,{"b":"\u0041"}],"c":{}}, "next"])");
    ASSERT_EQ(reader.next()->kind, Kind::Array);
    ASSERT_TRUE(*reader.next_element());
    // Taken after next_element has moved to the first value, so restoring it leads straight to
    // skip, without asking for the element again.
    auto start = reader.checkpoint();
    ASSERT_TRUE(reader.skip().has_value());
    ASSERT_TRUE(*reader.next_element());
    EXPECT_EQ(reader.next()->string, "next");

    reader.restore(start);
    ASSERT_TRUE(reader.skip().has_value());
    ASSERT_TRUE(*reader.next_element());
    EXPECT_EQ(reader.next()->string, "next");
    // Finding no further element also closes the array, and finish can then confirm that nothing
    // follows.
    EXPECT_FALSE(*reader.next_element());
    EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace trevalo::json
