/*
 * Follows an admin request's credentials in two stages: query pairs are reduced to at most one
 * token, then that token and the Authorization header are checked against the configured static
 * token and signing secret. Both stages answer with a value or with a refusal made of a status and
 * a message. The tests are tables whose refusals are compared whole, and the second one also
 * captures log events to see which failures are logged and what they contain.
 */
#include "middleware/admin_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "diag/capture.hpp"
#include "support/jwt.hpp"

namespace trevalo::middleware {
namespace {

// These two values are also searched for in the captured log lines, so they should stay
// distinctive enough not to occur there by chance.
constexpr std::string_view kStatic = "st4tic-admin-token";
constexpr std::string_view kSecret = "jwt-shared-secret";

// Refusals as the client sees them.
const AdminRefusal k400{400, "Failed to deserialize query string: duplicate field `token`"};
// 401 means no usable token was presented, while the two 403 refusals mean one was presented and
// turned down.
const AdminRefusal k401{401, "Authorization required. Use: Authorization: Bearer <token>"};
const AdminRefusal k403Scope{403, "Insufficient permissions (admin scope required)"};
const AdminRefusal k403{403, "Invalid admin token"};

// Expires in 2100.
std::string jwt(std::string_view scope) {
    // The scope is pasted into the JSON text without escaping, so callers must pass no quotes or
    // backslashes.
    return testing::sign_hs256(
        R"({"sub":"ops","exp":4102444800,"scope":")" + std::string(scope) + R"("})", kSecret);
}

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

TEST(ReadTokenQuery, TakesTheOneValueNamedExactlyToken) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // An absent token and an empty one are different results, TokenQuery{} and TokenQuery{""}.
    // Names must match exactly, so "token " with a trailing space is another name. A second token
    // is refused even when both values are equal.
    const struct {
        const char* name;
        Pairs pairs;
        std::expected<TokenQuery, AdminRefusal> result;
    } cases[] = {
        {"no query", {}, TokenQuery{}},
        {"other names", {{"tok", "a"}, {"Token", "b"}, {"token ", "c"}}, TokenQuery{}},
        {"one token", {{"a", "1"}, {"token", "x y"}, {"b", ""}}, TokenQuery{"x y"}},
        {"empty value", {{"token", ""}}, TokenQuery{""}},
        {"names are case-sensitive", {{"token", "a"}, {"Token", "b"}}, TokenQuery{"a"}},
        {"twice", {{"token", "a"}, {"token", "a"}}, std::unexpected(k400)},
        {"twice, first empty", {{"token", ""}, {"x", "1"}, {"token", "b"}}, std::unexpected(k400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_token_query(c.pairs), c.result);
    }
}

TEST(CheckAdminCredentials, ChoosesThePresentedTokenAndDecides) {
    // The four set-ups cover each credential alone, both together and neither. The table below
    // holds references to them, so they must outlive it.
    const AdminAuth static_only{std::string(kStatic), std::nullopt};
    const AdminAuth secret_only{std::nullopt, std::string(kSecret)};
    const AdminAuth both{std::string(kStatic), std::string(kSecret)};
    const AdminAuth neither{};
    const std::string admin_jwt = jwt("read admin");
    const std::string bare = std::string(kStatic);
    // Bytes from 0x80 up make the header unreadable as text. It then counts as absent, and the
    // query token is used if there is one.
    const std::string high_byte = "Bearer caf\xC3\xA9";
    const std::optional<std::string> none;

    const struct {
        const char* name;
        const AdminAuth& auth;
        std::optional<std::string> header;
        std::optional<std::string> query;
        std::optional<AdminRefusal> refusal;  // empty: the request passes
        // True only where the token reaches signature checking and fails there. A correctly signed
        // token without the admin scope gets its own refusal and no warning.
        bool warns = false;
    } cases[] = {
        // Which token is presented.
        {"nothing", static_only, none, none, k401},
        {"query only", static_only, none, bare, std::nullopt},
        {"empty query value", static_only, none, "", k401},
        {"bearer header", static_only, bearer(kStatic), none, std::nullopt},
        {"header wins over the query", static_only, bearer("wrong"), bare, k403},
        {"empty header", static_only, "", bare, k401},
        {"Bearer without space", static_only, "Bearer", bare, k401},
        {"Bearer and a tab", static_only, "Bearer\t" + bare, bare, k401},
        {"small b", static_only, "bearer " + bare, bare, k401},
        {"other scheme", static_only, "Basic x", bare, k401},
        {"shorter than the scheme", static_only, "Bear", bare, k401},
        {"byte 0x80 and a query token", static_only, high_byte, bare, std::nullopt},
        {"byte 0x80 alone", static_only, high_byte, none, k401},
        {"byte 0x80 and an empty query", static_only, high_byte, "", k401},
        {"control byte and a query token", static_only, bearer("a\x01"), bare, std::nullopt},
        {"byte 0x7F and a query token", static_only, bearer("a\x7F"), bare, std::nullopt},
        {"tab is header text", static_only, bearer("a\tb"), bare, k403},

        // The static token: same length, same bytes.
        {"second space kept", static_only, "Bearer  " + bare, none, k403},
        {"trailing space kept", static_only, bearer(bare + " "), none, k403},
        {"query with a decoded %20", static_only, none, bare + " ", k403},
        {"other case", static_only, bearer("St4tic-admin-token"), none, k403},
        {"prefix", static_only, bearer(bare.substr(0, bare.size() - 1)), none, k403},
        {"longer", static_only, bearer(bare + "x"), none, k403},
        {"empty after Bearer", static_only, bearer(""), none, k403},
        {"empty after Bearer with a secret", both, bearer(""), none, k403, true},
        {"jwt without a secret", static_only, bearer(admin_jwt), none, k403},

        // Neither credential: closed.
        {"closed, no token", neither, none, none, k401},
        {"closed, bearer", neither, bearer("anything"), none, k403},
        {"closed, query", neither, none, bare, k403},

        // The signed path.
        {"both, static", both, bearer(kStatic), none, std::nullopt},
        {"both, jwt", both, bearer(admin_jwt), none, std::nullopt},
        {"both, jwt in the query", both, none, admin_jwt, std::nullopt},
        {"both, jwt without admin", both, bearer(jwt("read")), none, k403Scope},
        {"both, garbage", both, bearer("not.a.jwt"), none, k403, true},
        {"secret only, static token", secret_only, bearer(kStatic), none, k403, true},
        {"secret only, jwt", secret_only, bearer(admin_jwt), none, std::nullopt},
        {"jwt under another secret", both, bearer(testing::sign_hs256("{}", "x")), none, k403,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own capture, so the event count below belongs to that case alone.
        diag::ScopedCapture capture;
        // The header is passed as a view into the case's own string, which lives as long as the
        // table.
        const auto result = check_admin_credentials(
            c.auth, TokenQuery{c.query},
            c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
        if (c.refusal) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.refusal);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        // Only a signed token that fails to validate is logged, and never with a credential.
        const auto events = capture.events();
        // Stops the test on a wrong count, so that events[0] below is not read from an empty list.
        ASSERT_EQ(events.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_TRUE(events[0].message.starts_with("JWT validation failed: "));
            EXPECT_EQ(events[0].line.find(kSecret), std::string::npos);
            EXPECT_EQ(events[0].line.find(kStatic), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace trevalo::middleware
