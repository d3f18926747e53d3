/*
 * Checks how a raw query string becomes decoded name and value pairs, then how one parameter is
 * looked up by name.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace trevalo::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryTest, FormDecodedPairsInOrder) {
    struct Case {
        std::string query;
        Pairs pairs;
    };
    // Empty segments between ampersands yield no pair, and only the first equals sign splits, so
    // k=a=b gives a=b. Malformed escapes stay as written.
    for (const auto& c : std::vector<Case>{
             {"", {}},
             {"token=abc", {{"token", "abc"}}},
             {"a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
             {"tok%65n=%2Fs%3D&&flag", {{"token", "/s="}, {"flag", ""}}},
             {"k=a=b", {{"k", "a=b"}}},
             {"bad=%zz%4&pct=100%", {{"bad", "%zz%4"}, {"pct", "100%"}}},
             {"u=caf%C3%A9&l=caf%E9", {{"u", "caf\xC3\xA9"}, {"l", "caf\xEF\xBF\xBD"}}},
         }) {
        EXPECT_EQ(parse_query(c.query), c.pairs) << c.query;
    }
    // With token present twice, the first value wins.
    EXPECT_EQ(query_param("x=1&token=t%2B1&token=2", "token"), "t+1");
    EXPECT_EQ(query_param("tokens=1", "token"), std::nullopt);
}

}  // namespace
}  // namespace trevalo::http
