/*
 * Checks how three request headers become typed values: a base path, an unsigned number and a list
 * of claims. The readers are first tried alone on present, absent and malformed headers, where bad
 * input gives an empty or unset value instead of an error. The last test then sends requests
 * through a router with the middleware in place and reads the values back inside a handler.
 */
#include "api/base_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/http/run.hpp"

namespace trevalo::api {
namespace {

using Header = std::optional<std::string>;
const Header kAbsent = std::nullopt;

// Only slashes at the end are cut: "api//x//" keeps its inner pair and becomes "api//x". A DEL or
// non-ASCII byte empties the whole value, while a tab is let through.
TEST(BasePathTest, TrailingSlashesGoAndUnreadableValuesAreEmpty) {
    const struct {
        Header header;
        std::string base;
    } cases[] = {
        {kAbsent, ""},   {"/svc/llm/", "/svc/llm"}, {"/", ""},
        {"///", ""},     {"api//x//", "api//x"},    {"svc", "svc"},
        {"/p\x7f/", ""}, {"/caf\xc3\xa9/", ""},     {"\t/tab/", "\t/tab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_base_path(c.header).value, c.base) << c.header.value_or("<absent>");
    }
}

// The largest accepted value is 2^64 - 1; one more gives 0 and neither wraps nor clamps. A single
// leading plus and leading zeros are fine, but surrounding spaces are not trimmed. A result of 0
// therefore does not tell a bad or absent header from a real zero.
TEST(NimbraContextTest, OnlyAPlainUnsigned64BitNumberCounts) {
    const struct {
        Header header;
        std::uint64_t value;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0042", 42},
        {"18446744073709551615", 18'446'744'073'709'551'615u},
        {"18446744073709551616", 0},
        {"-1", 0},
        {" 42", 0},
        {"42 ", 0},
        {"0x2a", 0},
        {"4.2", 0},
        {"+", 0},
        {"", 0},
        {"++1", 0},
        {kAbsent, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_nimbra_context(c.header).value, c.value) << c.header.value_or("<absent>");
    }
}

// An empty header is a list with one empty item, whereas an absent or unreadable one leaves the
// list unset.
TEST(NimbraClaimsTest, SplitAtCommasTrimmedWithEmptyItemsKept) {
    using Items = std::optional<std::vector<std::string>>;
    const struct {
        Header header;
        Items items;
    } cases[] = {
        {"read, write", Items{{"read", "write"}}},
        {"a,,b", Items{{"a", "", "b"}}},
        {"", Items{{""}}},
        {" , ", Items{{"", ""}}},
        {"\tadmin\t", Items{{"admin"}}},
        {"r\x80w", std::nullopt},
        {kAbsent, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_nimbra_claims(c.header).items, c.items) << c.header.value_or("<absent>");
    }
}

TEST(BasePathMiddlewareTest, StoresAllThreeValuesOnEveryRequestAndChangesNothingElse) {
    // Echoes the stored values as base|context|claim count, so one string comparison checks all
    // three. A value the middleware failed to store would show up as "missing".
    const auto inner = [](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto* base = request.values.get<BasePath>();
        const auto* context = request.values.get<NimbraContext>();
        const auto* claims = request.values.get<NimbraClaims>();
        if (base == nullptr || context == nullptr || claims == nullptr) {
            co_return http::Response::text(500, "missing");
        }
        co_return http::Response::text(
            200, base->value + "|" + std::to_string(context->value) + "|" +
                     (claims->items ? std::to_string(claims->items->size()) : "absent"));
    };
    http::Router router;
    router.route("/x", http::get(inner));
    router.layer(base_path_middleware);

    http::Request bare = http::Request::make("GET", "/x");
    EXPECT_EQ(http::testing::handle(router, bare).bytes(), "|0|absent");

    http::Request full = http::Request::make("GET", "/x?q=1");
    full.headers.append("X-Forwarded-Prefix", "/svc/");
    full.headers.append("x-forwarded-prefix", "/second/");  // only the first counts
    full.headers.append("X-Nimbra-Context", "7");
    full.headers.append("X-Nimbra-Claims", "a,b");
    const auto response = http::testing::handle(router, full);
    EXPECT_EQ(response.bytes(), "/svc|7|2");
    // The middleware only reads: target and all four headers, the duplicate included, reach the
    // end unaltered.
    EXPECT_EQ(full.target, "/x?q=1");
    EXPECT_EQ(full.headers.size(), 4u);
}

}  // namespace
}  // namespace trevalo::api
