#include "text/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace trevalo::text {
namespace {

using namespace std::string_literals;

// The strict reading refuses what the form reading keeps as it is; only the form reading takes
// "+" for a space.
TEST(Percent, StrictAndFormReadingsOfOneText) {
    const struct {
        std::string_view text;
        std::optional<std::string> strict;
        std::string form;
    } cases[] = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"a+b", "a+b", "a b"},
        {"%41%4a%4A", "AJJ", "AJJ"},
        {"%2B", "+", "+"},
        {"%20%25", " %", " %"},
        {"%00", "\0"s, "\0"s},
        {"%ff", "\xFF", "\xFF"},
        {"%", std::nullopt, "%"},
        {"a%4", std::nullopt, "a%4"},
        {"%4g", std::nullopt, "%4g"},
        {"%%41", std::nullopt, "%A"},
        {"tok%65n", "token", "token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.strict);
        EXPECT_EQ(decode_form_component(c.text), c.form);
    }
}

}  // namespace
}  // namespace trevalo::text
