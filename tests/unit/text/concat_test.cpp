#include "text/concat.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trevalo::text {
namespace {

// The appends size the string themselves; what they write must survive every growth of it.
TEST(Concat, AppendsKeepEveryPartAcrossGrowths) {
    std::string all;
    std::string framed;
    std::string expected_all;
    std::string expected_framed;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string value(i % 41, 'v');
        append_all(all, {"Name", ": ", value, "\r\n"});
        expected_all += "Name: " + value + "\r\n";
        append_framed(framed, i % 2 ? ",\"" : "\"", value, "\":");
        expected_framed += (i % 2 ? ",\"" : "\"") + value + "\":";
    }
    EXPECT_EQ(all, expected_all);
    EXPECT_EQ(framed, expected_framed);

    std::string empty_parts = "x";
    append_all(empty_parts, {"", "", ""});
    EXPECT_EQ(empty_parts, "x");
    EXPECT_EQ(concat({"a", "", "bc"}), "abc");
}

}  // namespace
}  // namespace trevalo::text
