/*
 * Checks the JSON codec from text to typed values and back, using two sample structs whose Record
 * specializations list their fields. Input goes through decode, and the result is compared either
 * with an expected object or with the exact error text, kind and path. The reverse path goes
 * through encode, and one test feeds its text back into decode. Scalar tests skip the records and
 * probe number ranges directly. The last test decodes from a nlohmann::json value held in memory
 * instead of from text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/value.hpp"

namespace trevalo::json::test {

// Serves as the nested element of Box, so its errors show how a path such as items[0].name is
// built up. The defaulted equality is what lets whole decoded objects be compared at once.
struct Item {
    std::string name;
    std::optional<std::uint32_t> count;
    friend bool operator==(const Item&, const Item&) = default;
};

// Holds one field for each treatment of absence. Without id or items decoding is refused. A
// missing flag or note reads as empty, and a missing stamp keeps its initializer, 7. When written,
// an empty flag is left out while an empty note becomes null.
struct Box {
    std::string id;
    std::vector<Item> items;
    std::optional<bool> flag;
    std::int64_t stamp = 7;
    std::optional<std::string> note;
    friend bool operator==(const Box&, const Box&) = default;
};

}  // namespace trevalo::json::test

namespace trevalo::json {

// An explicit specialization must be declared before its first use would instantiate the primary
// template, so both stand ahead of the tests that call decode and encode.
template <>
struct Record<test::Item> {
    static constexpr std::string_view name = "Item";
    static constexpr auto fields = std::tuple{
        required("name", &test::Item::name),
        optional("count", &test::Item::count),
    };
};

template <>
struct Record<test::Box> {
    // This text reaches the user in messages such as "expected struct Box with 5 elements".
    static constexpr std::string_view name = "Box";
    // The tuple's order is part of the format: it sets the order of written keys and the meaning
    // of each position in the array form. In ["b",[],false,1,null] the fourth value, 1, lands in
    // stamp, so swapping two entries here would change what existing arrays mean.
    static constexpr auto fields = std::tuple{
        required("id", &test::Box::id),     required("items", &test::Box::items),
        optional("flag", &test::Box::flag), defaulted("stamp", &test::Box::stamp),
        nullable("note", &test::Box::note),
    };
};

namespace {

using test::Box;
using test::Item;

TEST(JsonRecord, ReadsObjectsAndArraysByTheSharedRules) {
    struct Case {
        std::string input;
        Box expected;
    };
    const Case cases[] = {
        // Unknown keys are skipped whatever they hold; null optionals stay empty.
        {R"({"x":{"deep":[1,{"y":null}]},"items":[{"name":"a","count":null,"z":[]}],"id":"b",
            "flag":null})",
         {"b", {{"a", std::nullopt}}, std::nullopt, 7, std::nullopt}},
        {R"({"id":"b","items":[],"flag":true,"stamp":-3,"note":"n"})", {"b", {}, true, -3, "n"}},
        // Keys are compared after unescaping.
        {R"({"\u0069d":"b","items":[["a",5]]})", {"b", {{"a", 5}}, std::nullopt, 7, std::nullopt}},
        // The array form: one value per field, absent optionals as null.
        {R"(["b",[],false,1,null])", {"b", {}, false, 1, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto box = decode<Box>(c.input);
        // Must stop the test on failure, because the next line dereferences the result. The error
        // text is evaluated only when the assertion fails, so error() is not called on a success.
        ASSERT_TRUE(box.has_value()) << box.error().to_string();
        EXPECT_EQ(*box, c.expected);
    }
}

// Pairs an input with the complete rendered error, including the path prefix, if there is one, and
// the position.
struct BadInput {
    std::string input;
    std::string display;
    ErrorKind kind;
};

// The fatal assertion needs a function returning void and leaves only this helper: the remaining
// cases of the call are then skipped, but the calling test goes on.
void expect_refusals(const std::vector<BadInput>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto box = decode<Box>(c.input);
        ASSERT_FALSE(box.has_value());
        EXPECT_EQ(box.error().to_string(), c.display);
        EXPECT_EQ(box.error().kind, c.kind);
    }
}

// Columns show when each fault is noticed. The duplicate id is reported at column 14, the closing
// quote of the second key, before its value is read. A missing field is known only at the closing
// brace, column 12 of {"items":[]}. A sixth array element is a Data error because the shape is
// wrong, whereas text after the finished object is a Syntax error.
TEST(JsonRecord, RefusesWrongShapesWithPathAndPosition) {
    expect_refusals({
        {R"("box")", R"(invalid type: string "box", expected struct Box at line 1 column 5)",
         ErrorKind::Data},
        {"null", "invalid type: null, expected struct Box at line 1 column 4", ErrorKind::Data},
        {"{}", "missing field `id` at line 1 column 2", ErrorKind::Data},
        {R"({"items":[]})", "missing field `id` at line 1 column 12", ErrorKind::Data},
        {R"({"id":"a","id":"b","items":[]})", "duplicate field `id` at line 1 column 14",
         ErrorKind::Data},
        {R"({"id":"a","items":[{"name":"x"},{"name":"y","name":"z"}]})",
         "items[1]: duplicate field `name` at line 1 column 50", ErrorKind::Data},
        {R"({"id":"a","items":[{"name":"x"},{"count":1}]})",
         "items[1]: missing field `name` at line 1 column 43", ErrorKind::Data},
        {R"({"id":"a","items":[{"name":5}]})",
         "items[0].name: invalid type: integer `5`, expected a string at line 1 column 28",
         ErrorKind::Data},
        {R"({"id":"a","items":[["x",[1]]]})",
         "items[0][1]: invalid type: sequence, expected u32 at line 1 column 25", ErrorKind::Data},
        {R"({"id":"a","items":{}})",
         "items: invalid type: map, expected a sequence at line 1 column 19", ErrorKind::Data},
        {R"(["a"])", "invalid length 1, expected struct Box with 5 elements at line 1 column 5",
         ErrorKind::Data},
        {R"(["a",[],null,1,null,2])", "trailing characters at line 1 column 21", ErrorKind::Data},
        {R"({"id":"a","items":[],"flag":"yes"})",
         R"(flag: invalid type: string "yes", expected a boolean at line 1 column 33)",
         ErrorKind::Data},
        // A failure inside a skipped value names the unknown key that holds it.
        {R"({"id":"a","items":[],"other":{"x":[1,}})", "other: expected value at line 1 column 38",
         ErrorKind::Syntax},
        {R"({"id":"a","items":[],"o\"k":[)", R"(o"k: EOF while parsing a list at line 1 column 29)",
         ErrorKind::Eof},
        {"{\n  \"id\": \"a\",\n  \"items\": [], \"stamp\": 1.5\n}",
         "stamp: invalid type: floating point `1.5`, expected i64 at line 3 column 27",
         ErrorKind::Data},
        {R"({"id":"a","items":[]} {})", "trailing characters at line 1 column 23",
         ErrorKind::Syntax},
        // An escaped key, then an escaped value that reuses the reader's scratch buffer.
        {R"({"id":"a","items":[],"fl\u0061g":")" + std::string(300, 'x') + R"(\u0079"})",
         R"(flag: invalid type: string ")" + std::string(300, 'x') +
             R"(y", expected a boolean at line 1 column 341)",
         ErrorKind::Data},
    });
}

// The text before the brackets is 25 bytes long, and the outer object already uses one level. The
// 127th bracket is therefore level 128, the first one refused, at column 25 + 127 = 152.
TEST(JsonRecord, RefusesDeepValuesInsideRecords) {
    const std::string deep(2 * 1024 * 1024, '[');
    expect_refusals({
        {R"({"id":"a","items":[],"x":)" + deep, "x: recursion limit exceeded at line 1 column 152",
         ErrorKind::Syntax},
    });
}

TEST(JsonRecord, WritesFieldsInDeclaredOrder) {
    Box box{"b", {{"a", 3}, {"c", std::nullopt}}, std::nullopt, 9, std::nullopt};
    EXPECT_EQ(encode(box),
              R"({"id":"b","items":[{"name":"a","count":3},{"name":"c"}],"stamp":9,"note":null})");
    // With both optional fields set, flag appears between items and stamp, its declared place, and
    // the quote inside note has to be escaped.
    box.flag = false;
    box.note = "x\"y";
    const std::string text = encode(box);
    EXPECT_EQ(text,
              R"({"id":"b","items":[{"name":"a","count":3},{"name":"c"}],"flag":false,"stamp":9,)"
              R"("note":"x\"y"})");
    EXPECT_EQ(decode<Box>(text), box);
}

// Returns the bare message without path or position. A value that is wrongly accepted yields
// "accepted", which fails the comparison instead of calling error() on a success.
template <class T>
std::string refusal(std::string_view input) {
    auto value = decode<T>(input);
    return value ? std::string("accepted") : value.error().message;
}

// Two refusals are told apart: an integer outside the target's range is an invalid value, while a
// number read as floating point is an invalid type, even if it is whole like 1e3.
TEST(JsonScalar, RangeChecksIntegers) {
    EXPECT_EQ(decode<std::uint32_t>("4294967295"), 4294967295U);
    EXPECT_EQ(decode<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(decode<std::int64_t>("9223372036854775807"), INT64_MAX);

    EXPECT_EQ(refusal<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(refusal<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(refusal<std::uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(refusal<std::uint32_t>("1e3"), "invalid type: floating point `1000.0`, expected u32");
    EXPECT_EQ(refusal<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32");
    EXPECT_EQ(refusal<std::uint32_t>(R"("1")"), R"(invalid type: string "1", expected u32)");
    EXPECT_EQ(refusal<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
    // One above the 64-bit maximum no longer fits an integer and is read as a double, hence a type
    // error. The i64 case below still fits an unsigned integer, so it fails on range instead.
    EXPECT_EQ(refusal<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
    EXPECT_EQ(refusal<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(refusal<std::int64_t>("true"), "invalid type: boolean `true`, expected i64");
    EXPECT_EQ(refusal<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(refusal<std::string>("[]"), "invalid type: sequence, expected a string");
}

TEST(JsonScalar, SinglePrecisionAcceptsAnyNumber) {
    EXPECT_EQ(decode<float>("0.7"), 0.7f);
    EXPECT_EQ(decode<float>("1"), 1.0f);
    EXPECT_EQ(decode<float>("-2"), -2.0f);
    // 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even one, 16777216. In
    // the next case 1e39 is finite as a double but beyond float, and gives infinity rather than an
    // error.
    EXPECT_EQ(decode<float>("16777217"), 16777216.0f);
    EXPECT_EQ(decode<float>("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(refusal<float>("null"), "invalid type: null, expected f32");
    EXPECT_EQ(decode<double>("18446744073709551615"), 18446744073709551615.0);
}

// Text that ends too early counts as syntax, not data. The first fault met decides: {"id":"a",}
// also lacks items, but its trailing comma comes first.
TEST(JsonError, KindTellsSyntaxFromShape) {
    struct Case {
        std::string input;
        bool data;
    };
    const Case cases[] = {
        {R"({"id":)", false},
        {R"({"id":"a",})", false},
        {R"({"id":"a","items":[]}x)", false},
        {R"({"id":"a","items":[],"x":)" + std::string(200, '['), false},
        {R"({"id":5,"items":[]})", true},
        {R"({"items":[]})", true},
        {R"(["a",[],null,1,null,2])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto box = decode<Box>(c.input);
        ASSERT_FALSE(box.has_value());
        EXPECT_EQ(box.error().is_data(), c.data);
        EXPECT_EQ(box.error().is_syntax(), !c.data);
    }
}

TEST(JsonValue, DecodesRecordsFromHeldValues) {
    auto held = parse(R"({"id":"a","items":[{"name":"x","count":2}]})");
    ASSERT_TRUE(held.has_value());
    auto box = decode_value<Box>(*held);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->items, (std::vector<Item>{{"x", 2}}));

    // The extra pair of braces makes items an array holding one object. With one level fewer,
    // nlohmann::json would build the object {"count":1} itself, and the error would no longer be
    // at items[0].
    auto wrong = decode_value<Box>(nlohmann::json{{"id", "a"}, {"items", {{{"count", 1}}}}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, "missing field `name`");
    EXPECT_EQ(wrong.error().path, "items[0]");
}

}  // namespace
}  // namespace trevalo::json
