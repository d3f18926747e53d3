/*
 * Tests how values become JSON text: number formatting, string escaping, and the separators Writer
 * puts between keys and values. Writer appends to a string owned by the caller, which must outlive
 * it and is read directly once the last container is closed. Number formatting is checked against
 * fixed examples, by reading the text back, and against std::to_chars. The last tests cover
 * to_text on whole nlohmann::json values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace trevalo::json {
namespace {

TEST(JsonWriter, FormatsSinglePrecisionShortest) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Whole numbers keep a ".0" so that they read back as floating point. NaN and the infinities
    // have no JSON form and become null.
    const std::pair<float, std::string> cases[] = {
        {0.7f, "0.7"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {0.1f, "0.1"},
        {123456792.0f, "123456792.0"},
        {1e20f, "1e20"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {std::nanf(""), "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_f32(value), text);
    }
    EXPECT_EQ(format_f64(1.5), "1.5");
    EXPECT_EQ(format_f64(0.1), "0.1");
    EXPECT_EQ(format_f64(2.0), "2.0");
    EXPECT_EQ(format_f64(1e300), "1e300");
    EXPECT_EQ(format_f64(-1.25e-300), "-1.25e-300");
    EXPECT_EQ(format_f64(1e16), "1e16");
    // Doubles just below 1e16 are 2 apart, so this is the last one in fixed notation, and 1e16
    // itself switches to an exponent.
    EXPECT_EQ(format_f64(9999999999999998.0), "9999999999999998.0");
    // Widening a float first exposes its rounding error, which is why floats need their own
    // formatter to give 0.7.
    EXPECT_EQ(format_f64(static_cast<double>(0.7f)), "0.699999988079071");
}

TEST(JsonWriter, SinglePrecisionTextReadsBackTheSameValue) {
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns reach subnormals, both signs and the whole exponent range, which
        // evenly drawn values would hardly do. The cast gives bit_cast a source of exactly 32
        // bits, and the fixed seed repeats the same sequence on each run.
        float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (!std::isfinite(value)) continue;
        std::string text = format_f32(value);
        float back = 0;
        auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ec, std::errc{}) << text;
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        // Comparing bits also catches a lost sign on zero.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
        // The text is JSON: our reader takes it back as a number.
        auto parsed = parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        // Here the text is rounded twice, to double and then to float, and must still arrive at
        // the same value.
        ASSERT_EQ(static_cast<float>(parsed->get<double>()), value) << text;
    }
}

// Doubles of fixed notation take a short way when their digits are few; it must write what the
// general shortest formatter writes, digit for digit.
TEST(JsonWriter, FixedDoublesMatchTheGeneralShortestFormatter) {
    // Serves as the reference. std::to_chars writes 2.0 as "2", so the ".0" is added to match the
    // form format_f64 uses.
    const auto general = [](double value) {
        char buffer[400];
        char* end =
            std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed).ptr;
        std::string text(buffer, end);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    };
    std::vector<double> values = {1e-5,
                                  0.00001,
                                  0.000064,
                                  0.000074,
                                  1.0,
                                  0.1,
                                  0.3,
                                  2.5,
                                  1e15,
                                  0x1p50,
                                  0x1p50 - 1,
                                  0x1p53,
                                  9007199254740993.0,
                                  1e16 - 2,
                                  123456.789,
                                  5e-324 * 1e300,
                                  0.30000000000000004};
    std::mt19937_64 random(2026);
    for (int i = 0; i < 100000; ++i) {
        // Short decimals (the usual case), their neighbours, and arbitrary doubles of the range.
        const double decimal = static_cast<double>(random() % 100000000) /
                               std::pow(10.0, static_cast<double>(random() % 23));
        values.push_back(decimal);
        // A neighbour one step away from a short decimal usually needs 16 or 17 digits. If the
        // short way took it for the decimal itself, the texts would differ.
        values.push_back(std::nextafter(decimal, 1e300));
        values.push_back(std::nextafter(decimal, 0.0));
        // Drawing the exponent spreads values over every magnitude from about 1.007e-5 to 9.7e15,
        // just inside the range compared below.
        values.push_back(std::exp2(std::uniform_real_distribution<double>(-16.6, 53.1)(random)));
    }
    for (double value : values) {
        // Outside this range format_f64 uses exponents, so the fixed reference would not match.
        if (value == 0 || value < 1e-5 || value >= 1e16) continue;
        ASSERT_EQ(format_f64(value), general(value)) << std::hexfloat << value;
        ASSERT_EQ(format_f64(-value), "-" + general(value)) << std::hexfloat << value;
    }
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
    std::string out;
    std::string text = "q\"b\\s/n\nr\rt\tb\bf\f\x01\x1f\x7f \xc3\xa9";
    // Appended separately because a string built from a literal stops at its first zero byte.
    text.push_back('\0');
    append_string(out, text);
    EXPECT_EQ(out, "\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f \xc3\xa9\\u0000\"");
}

TEST(JsonWriter, PlacesSeparatorsInNestedValues) {
    std::string out;
    Writer writer(out);
    writer.begin_array();
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.end_array();
    // The comma before "b" depends on the outer object remembering, after the inner array has
    // closed, that it already has a member. "c" is first in its own object and gets none.
    writer.declared_key(DeclaredKey("b"));
    writer.begin_object();
    writer.declared_key(DeclaredKey("c"));
    writer.null();
    writer.end_object();
    writer.end_object();
    writer.unsigned_integer(18446744073709551615ULL);
    writer.signed_integer(INT64_MIN);
    // Raw text is copied as it stands but still counts as an element, so commas appear on both
    // sides.
    writer.raw(R"({"r":1})");
    writer.null();
    writer.end_array();
    EXPECT_EQ(out, R"([{"a":[],"b":{"c":null}},18446744073709551615,-9223372036854775808,{"r":1},null])");
}

// Plain short keys take a quicker path than the others: all must come out the same way.
TEST(JsonWriter, QuotesAndEscapesKeysOfAnyLength) {
    const std::string long_key(70, 'k');
    std::string out;
    Writer writer(out);
    writer.begin_object();
    writer.key("id");
    writer.null();
    writer.key("a\"b\n");
    writer.null();
    writer.key(long_key);
    writer.null();
    // The only character to escape is the last of 60, so a check that stopped early would miss it.
    writer.key(std::string(59, 'x') + "\\");
    writer.null();
    writer.key("");
    writer.null();
    writer.end_object();
    EXPECT_EQ(out, R"({"id":null,"a\"b\n":null,")" + long_key + R"(":null,")" +
                       std::string(59, 'x') + R"(\\":null,"":null})");
}

// The later "b" replaces the earlier value entirely. Keys are sorted at each level, while array
// elements keep their order.
TEST(JsonValue, SortsKeysAndKeepsTheLastDuplicate) {
    auto held = parse(R"({"type":"object","b":1,"a":{"z":[3,2.50,{"y":null,"x":true}],"c":"x"},)"
                      R"("b":{"late":-1}})");
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_EQ(to_text(*held),
              R"({"a":{"c":"x","z":[3,2.5,{"x":true,"y":null}]},"b":{"late":-1},"type":"object"})");
}

// The library's own dump throws on invalid UTF-8 by default. Here those bytes are copied through,
// and binary data and NaN become null.
TEST(JsonValue, WritesValuesBuiltElsewhereWithoutThrowing) {
    nlohmann::json value = {{"bad", std::string("\xff\xfe")},
                            {"nan", std::nan("")},
                            {"f", 1.0},
                            {"b", nlohmann::json::binary({1, 2})}};
    EXPECT_EQ(to_text(value), "{\"b\":null,\"bad\":\"\xff\xfe\",\"f\":1.0,\"nan\":null}");
}

}  // namespace
}  // namespace trevalo::json
