// The admin credential check through the server binary: which header and query combinations pass,
// the exact refusals, the one WARN line a refused signed token leaves, and no credential in any
// log line.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"
#include "support/jwt.hpp"

namespace trevalo::e2e::admin {
namespace {

using trevalo::testing::sign_hs256;
using trevalo::testing::sign_jwt;

// Sends the same health call with varying credentials to the admin endpoint and checks the status,
// the refusal text and the log lines written for it. Each test starts a gateway with a different
// set of configured credentials and hands a table of cases to run_cases, which sends them one
// after another and ties log lines to requests by their position in the log. That pairing needs
// the cases to run strictly in turn, with no other request in between. Signed tokens are made on
// the spot from the current time, so that expiry can be tested on both sides.
constexpr const char* kHealth = R"({"jsonrpc":"2.0","method":"health","id":1})";
// Goes with status 401, where no usable credential was presented. The two texts below go with 403:
// one for a credential that failed the check, the other for a correctly signed token whose scope
// lacks the word "admin".
constexpr const char* kRequired = "Authorization required. Use: Authorization: Bearer <token>";
constexpr const char* kInvalid = "Invalid admin token";
constexpr const char* kScope = "Insufficient permissions (admin scope required)";
// Marks the log line to look for; what follows it on the line is the reason that a case compares.
constexpr const char* kWarn = "JWT validation failed: ";

std::uint64_t now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Joins the text without escaping. A scope holding a backslash and "t" therefore becomes a JSON
// escape that decodes to a tab, and extra has to bring its own leading comma, as in ,"aud":"x".
std::string claims(std::string_view scope, std::uint64_t exp, std::string_view extra = "") {
    return R"({"sub":"operator","exp":)" + std::to_string(exp) + R"(,"scope":")" +
           std::string(scope) + "\"" + std::string(extra) + "}";
}

// The two optionals make a difference that an empty string could not: without a value in
// authorization no header line is sent, while an empty one sends the header with no value. Without
// a value in warning the request must leave no WARN line of this kind at all. The body is compared
// only when the status is not 200.
struct AuthCase {
    std::string name;
    std::optional<std::string> authorization;  // the header's value
    std::string query;                         // the target's query, "" for none
    int status;                                // 200: passed
    std::string body;                          // the refusal
    std::optional<std::string> warning;        // the reason of the WARN line, if one is written
};

// Sends each case, then reads the log up to the request's "finished" trace line, so that the
// WARN lines written for that request alone are known.
void run_cases(AdminGateway& gateway, const std::vector<AuthCase>& cases) {
    // Starts behind the lines already logged, so that start-up output is not counted for the first
    // case.
    std::size_t cursor = gateway.server().lines().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "Content-Type: application/json\r\n";
        if (c.authorization) head += "Authorization: " + *c.authorization + "\r\n";
        const std::string target = c.query.empty() ? "/rpc" : "/rpc?" + c.query;
        const Reply reply = gateway.admin("POST", target, head, kHealth);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})");
        } else {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(reply.headers.contains("www-authenticate"));
        }
        // The reply can arrive before its log lines have been read, so the check waits for the
        // line that closes the request. The lines from cursor up to that index are the ones
        // examined for this case.
        const auto finished = gateway.server().wait_for_line_from(cursor, "finished processing");
        ASSERT_TRUE(finished);
        std::vector<std::string> warnings;
        for (std::size_t i = cursor; i < *finished; ++i) {
            const std::string& line = gateway.server().lines()[i];
            if (const auto at = line.find(kWarn); at != std::string::npos) {
                // The level and the logging module have to stand on the same line as the reason.
                EXPECT_NE(line.find("WARN"), std::string::npos) << line;
                EXPECT_NE(line.find("nimbra_trevalo_lib::auth"), std::string::npos) << line;
                warnings.push_back(line.substr(at + std::string_view(kWarn).size()));
            }
        }
        // Steps over the "finished" line; otherwise the next case would find it again and look at
        // an empty range.
        cursor = *finished + 1;
        if (!c.warning) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            // Compares the beginning only, because reasons such as "JSON error: " go on with a
            // detail that the cases leave open.
            EXPECT_TRUE(warnings.front().starts_with(*c.warning)) << warnings.front();
        }
    }
}

TEST(AdminAuthE2E, WithBothCredentials) {
    AdminGateway gateway;
    const std::string token = kStaticToken;
    // Valid for ten minutes, to outlast the table, and kept in a variable because the log is
    // searched for it at the end.
    const std::string valid = sign_hs256(claims("admin", now() + 600), kSecret);
    const std::string padded = [&] {
        // A payload part with "=" padding, signed as it stands: "=" is no Base64url.
        using trevalo::testing::base64url;
        const std::string input = base64url(R"({"alg":"HS256"})") + "." +
                                  base64url(claims("admin", now() + 600, R"(,"x":"ab")")) + "=";
        // The signature is computed over the text with the added "=", so it matches, and the
        // refusal has to come from decoding the payload.
        return input + "." + base64url(trevalo::testing::hmac_sha256(kSecret, input));
    }();
    // A readable Authorization header decides alone: with a wrong scheme the request is refused
    // even if the query holds the right token. A header with a byte above 0x7f counts as absent,
    // so the query token is used. A repeated token key gives 400 despite a good header. Expiry has
    // a leeway: 50 seconds late passes, 120 seconds late does not. The scope is split at white
    // space and compared word by word, so "admin,read" is one word and fails.
    const std::vector<AuthCase> cases = {
        {"nothing", std::nullopt, "", 401, kRequired, std::nullopt},
        {"static token in the header", "Bearer " + token, "", 200, "", std::nullopt},
        {"static token in the query", std::nullopt, "token=" + token, 200, "", std::nullopt},
        {"empty query token", std::nullopt, "token=", 401, kRequired, std::nullopt},
        {"empty header", "", "token=" + token, 401, kRequired, std::nullopt},
        {"Bearer without the blank", "Bearer" + token, "token=" + token, 401, kRequired,
         std::nullopt},
        {"lower-case scheme", "bearer " + token, "token=" + token, 401, kRequired, std::nullopt},
        {"another scheme", "Basic " + token, "token=" + token, 401, kRequired, std::nullopt},
        {"header byte above 0x7f, query token", "Bearer \x80" + token, "token=" + token, 200, "",
         std::nullopt},
        {"header byte above 0x7f alone", "Bearer \x80" + token, "", 401, kRequired, std::nullopt},
        {"second blank kept", "Bearer  " + token, "", 403, kInvalid, "InvalidToken"},
        // The blank ends the field value, and HTTP drops white space there: "Bearer" is left.
        {"empty bearer token", "Bearer ", "", 401, kRequired, std::nullopt},
        {"query blank after the token", std::nullopt, "token=" + token + "%20", 403, kInvalid,
         "InvalidToken"},
        {"query token twice", "Bearer " + token, "token=a&token=b", 400,
         "Failed to deserialize query string: duplicate field `token`", std::nullopt},
        {"token and Token", "Bearer " + token, "token=a&Token=b", 200, "", std::nullopt},
        {"signed token", "Bearer " + valid, "", 200, "", std::nullopt},
        {"signed token in the query", std::nullopt, "token=" + valid, 200, "", std::nullopt},
        {"admin among other words",
         "Bearer " + sign_hs256(claims(" read  admin\\twrite ", now() + 60), kSecret), "", 200, "",
         std::nullopt},
        {"expired within the leeway", "Bearer " + sign_hs256(claims("admin", now() - 50), kSecret),
         "", 200, "", std::nullopt},
        {"scope Admin", "Bearer " + sign_hs256(claims("Admin", now() + 60), kSecret), "", 403,
         kScope, std::nullopt},
        {"scope administrator",
         "Bearer " + sign_hs256(claims("administrator", now() + 60), kSecret), "", 403, kScope,
         std::nullopt},
        {"scope admin,read", "Bearer " + sign_hs256(claims("admin,read", now() + 60), kSecret), "",
         403, kScope, std::nullopt},
        {"expired", "Bearer " + sign_hs256(claims("admin", now() - 120), kSecret), "", 403,
         kInvalid, "ExpiredSignature"},
        {"HS384", "Bearer " + sign_jwt(R"({"alg":"HS384"})", claims("admin", now() + 60), kSecret),
         "", 403, kInvalid, "InvalidAlgorithm"},
        {"alg none",
         "Bearer " + sign_jwt(R"({"alg":"none"})", claims("admin", now() + 60), kSecret), "", 403,
         kInvalid, "JSON error: "},
        {"audience", "Bearer " + sign_hs256(claims("admin", now() + 60, R"(,"aud":"x")"), kSecret),
         "", 403, kInvalid, "InvalidAudience"},
        {"no sub",
         "Bearer " + sign_hs256(R"({"exp":)" + std::to_string(now() + 60) + R"(,"scope":"admin"})",
                                kSecret),
         "", 403, kInvalid, "JSON error: "},
        {"fractional exp",
         "Bearer " + sign_hs256(R"({"sub":"a","exp":1.5,"scope":"admin"})", kSecret), "", 403,
         kInvalid, "JSON error: "},
        {"padded Base64", "Bearer " + padded, "", 403, kInvalid, "Base64 error: "},
        {"another secret", "Bearer " + sign_hs256(claims("admin", now() + 60), "other"), "", 403,
         kInvalid, "InvalidSignature"},
        {"not a token", "Bearer a.b", "", 403, kInvalid, "InvalidToken"},
    };
    run_cases(gateway, cases);

    // A refused request's body is never read: a non-JSON body without a token is a 401.
    const Reply unread = gateway.admin("POST", "/rpc", "Content-Type: application/json\r\n", "{x");
    // The credential check comes before the JSON parser here, and on the next line before the
    // method check: a GET without a credential is answered 401, not 405.
    EXPECT_EQ(unread.status, 401);
    EXPECT_EQ(gateway.admin("GET", "/rpc", "").status, 401);

    // Runs after the requests above, so the lines they left are searched as well, including the
    // WARN lines of refused tokens.
    for (const auto& line : gateway.server().lines()) {
        EXPECT_EQ(line.find(kStaticToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        EXPECT_EQ(line.find(valid), std::string::npos) << line;
    }
    EXPECT_TRUE(gateway.server().wait_for_line("Admin authentication enabled"));
}

TEST(AdminAuthE2E, WithoutCredentialsTheApiIsClosed) {
    AdminGateway gateway({.environment = {{"ADMIN_TOKEN", ""}, {"NIMBRA_SECRET", ""}}});
    EXPECT_TRUE(gateway.server().wait_for_line("admin access is closed"));
    // Presenting a credential still changes the answer from 401 to 403, though none can pass. The
    // signed token leaves no WARN line, since without a secret there is nothing to decode it with.
    const std::vector<AuthCase> cases = {
        {"nothing", std::nullopt, "", 401, kRequired, std::nullopt},
        {"a bearer token", "Bearer " + std::string(kStaticToken), "", 403, kInvalid, std::nullopt},
        {"a signed token", "Bearer " + sign_hs256(claims("admin", now() + 60), kSecret), "", 403,
         kInvalid, std::nullopt},
        {"a query token", std::nullopt, "token=x", 403, kInvalid, std::nullopt},
    };
    run_cases(gateway, cases);
}

TEST(AdminAuthE2E, StaticTokenAlonePassesAndDecodesNoSignedToken) {
    // Overrides the secret alone and leaves the static token as the gateway sets it up.
    AdminGateway gateway({.environment = {{"NIMBRA_SECRET", ""}}});
    // The signed token has the same claims and key as tokens that pass when the secret is
    // configured. Here it is treated like any wrong static token: 403, and no WARN line, which
    // would betray an attempt to decode it.
    const std::vector<AuthCase> cases = {
        {"static token", "Bearer " + std::string(kStaticToken), "", 200, "", std::nullopt},
        {"a signed token", "Bearer " + sign_hs256(claims("admin", now() + 60), kSecret), "", 403,
         kInvalid, std::nullopt},
    };
    run_cases(gateway, cases);
}

}  // namespace
}  // namespace trevalo::e2e::admin
