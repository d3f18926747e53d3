/*
 * Tests admin token validation by building tokens, sound or broken in a chosen place, and checking
 * both what the caller gets and what is logged. The helpers sign whatever text they are given, so
 * a malformed header or payload can still carry a correct signature and reach the check under
 * test. Most cases pass a fixed clock, which makes expiry exact to the second; the last test
 * relies on the default clock. An invalid token must leave one warning with the precise reason,
 * while a missing admin scope is reported to the caller alone.
 */
#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "diag/capture.hpp"
#include "support/jwt.hpp"

namespace trevalo::auth {
namespace {

using testing::base64url;
using testing::hmac_sha256;
using testing::sign_jwt;

constexpr std::string_view kSecret = "s3cr3t-key";
// The literal expiry 1800000000 in the table lies after this time, so those cases cannot fail for
// being expired.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// `extra` is spliced in as raw text and must end in a comma: with exp 60, scope "read" and extra
// "aud":"x", the result is {"sub":"ops","aud":"x","exp":60,"scope":"read"}. Nothing is escaped, so
// JSON escapes in `scope` stay as written.
std::string claims_json(std::uint64_t exp, std::string_view scope, std::string_view extra = "") {
    return fmt::format(R"({{"sub":"ops",{}"exp":{},"scope":"{}"}})", extra, exp, scope);
}

std::string admin_payload() {
    return claims_json(kNow + 3600, "admin");
}

std::string sign(std::string_view payload_json, std::string_view header_json = kHs256) {
    return sign_jwt(header_json, payload_json, kSecret);
}

// A token from already encoded parts, signed over them as they stand.
std::string sign_parts(std::string_view header_part, std::string_view payload_part) {
    const std::string input = fmt::format("{}.{}", header_part, payload_part);
    // The signature covers the malformed text itself, so it matches, and the test reaches the
    // decoding of the part instead of stopping at InvalidSignature.
    return input + "." + base64url(hmac_sha256(kSecret, input));
}

// The Base64url form of `json` (blank-extended so that it needs padding), with "=" padding.
std::string padded_part(std::string json) {
    while (json.size() % 3 == 0) json += ' ';
    // With a length that is no multiple of 3, the encoding ends in a group of two or three
    // symbols, so at least one "=" follows. {"alg":"HS256"} has 15 bytes, becomes 16 with a blank,
    // encodes to 22 symbols and gets "==". The blank is legal JSON, which leaves the padding as
    // the only defect.
    std::string part = base64url(json);
    while (part.size() % 4 != 0) part += '=';
    return part;
}

// Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string last_part(const std::string& token) {
    return token.substr(token.rfind('.') + 1);
}

// Cases with two defects pin the order of the checks: a wrong algorithm is reported before an
// undecodable signature, a wrong signature before a padded payload, and expiry before the
// audience. Moving a check in the validator changes the reason these cases see.
TEST(ValidateAdminToken, ChecksInOrderAndNamesTheFirstFailure) {
    const std::string valid = sign(admin_payload());
    const std::string dot_parts = valid.substr(0, valid.rfind('.'));
    const std::string header_part = base64url(kHs256);
    const std::string payload_part = base64url(admin_payload());
    // A 32-byte signature ends in a symbol with two unused bits; the next symbol sets one.
    std::string dirty_bits = valid;
    ++dirty_bits.back();

    // Cutting three symbols off the 43-symbol signature leaves 40, which decode cleanly to 30
    // bytes, so that case fails on the comparison and not on the decoding.
    const struct {
        const char* name;
        std::string token;
        // Empty: the claims come back. Else the start of the WARN line's reason.
        std::string reason;
        // The leeway is 60 seconds: at kNow an expiry of kNow - 60 passes and kNow - 61 fails. The
        // case with the clock at 30 and expiry 0 must pass too, which an unsigned 30 - 60 would
        // break by wrapping round.
        std::uint64_t now = kNow;
    } cases[] = {
        {"valid", valid, ""},
        {"header with other members",
         sign(admin_payload(), R"({"typ":"JWT","alg":"HS256","kid":"k1"})"), ""},
        {"payload with other members", sign(claims_json(kNow, "admin", R"("iss":"x","nbf":9e99,)")),
         ""},
        {"aud nested elsewhere", sign(claims_json(kNow, "admin", R"("ext":{"aud":"x"},)")), ""},
        {"expires at the leeway's edge", sign(claims_json(kNow - 60, "admin")), ""},
        {"clock before the leeway", sign(claims_json(0, "admin")), "", 30},

        {"two parts", dot_parts, "InvalidToken"},
        {"four parts", valid + ".e30", "InvalidToken"},
        {"empty", "", "InvalidToken"},
        {"header not Base64url", "eyJ+." + payload_part + ".AA",
         "Base64 error: Invalid symbol 43, offset 3."},
        {"header padded", sign_parts(padded_part(R"({"alg":"HS256"})"), payload_part),
         "Base64 error: Invalid padding"},
        {"header not JSON", sign_parts(base64url("alg=HS256"), payload_part),
         "JSON error: expected value"},
        {"header an array", sign_parts(base64url(R"(["HS256"])"), payload_part),
         "JSON error: invalid type: sequence, expected struct Header"},
        {"header without alg", sign(admin_payload(), R"({"typ":"JWT"})"),
         "JSON error: missing field `alg`"},
        {"unknown alg", sign(admin_payload(), R"({"alg":"XYZ"})"),
         "JSON error: unknown variant `XYZ`"},
        // "none" is no algorithm name a header may carry, so it reads as an unknown one.
        {"alg none", sign(admin_payload(), R"({"alg":"none"})"),
         "JSON error: unknown variant `none`"},
        {"alg in lower case", sign(admin_payload(), R"({"alg":"hs256"})"),
         "JSON error: unknown variant `hs256`"},
        {"alg HS384", sign(admin_payload(), R"({"alg":"HS384"})"), "InvalidAlgorithm"},
        {"alg EdDSA", sign(admin_payload(), R"({"alg":"EdDSA"})"), "InvalidAlgorithm"},
        {"other alg before a bad signature",
         base64url(R"({"alg":"HS384"})") + "." + payload_part + ".!", "InvalidAlgorithm"},

        {"signature not Base64url", dot_parts + ".a+b",
         "Base64 error: Invalid symbol 43, offset 1."},
        {"signature padded", valid + "=", "Base64 error: Invalid padding"},
        {"signature with unused bits set", dirty_bits, "Base64 error: Invalid last symbol"},
        {"signature empty", dot_parts + ".", "InvalidSignature"},
        {"signature truncated", valid.substr(0, valid.size() - 3), "InvalidSignature"},
        {"wrong secret", sign_jwt(kHs256, admin_payload(), "s3cr3t-kez"), "InvalidSignature"},
        {"payload changed after signing",
         dot_parts + "." + last_part(sign(claims_json(kNow, "admin"))), "InvalidSignature"},
        {"bad payload under a wrong signature", header_part + ".e30=." + last_part(valid),
         "InvalidSignature"},

        {"payload padded", sign_parts(header_part, padded_part(admin_payload())),
         "Base64 error: Invalid padding"},
        {"payload not JSON", sign_parts(header_part, base64url("{sub:1}")),
         "JSON error: key must be a string"},
        {"payload an array", sign(R"(["ops",1,"admin"])"),
         "JSON error: invalid type: sequence, expected struct Claims"},
        {"missing sub", sign(R"({"exp":1800000000,"scope":"admin"})"),
         "JSON error: missing field `sub`"},
        {"missing exp", sign(R"({"sub":"ops","scope":"admin"})"),
         "JSON error: missing field `exp`"},
        {"missing scope", sign(R"({"sub":"ops","exp":1800000000})"),
         "JSON error: missing field `scope`"},
        {"exp fractional", sign(R"({"sub":"ops","exp":1.5,"scope":"admin"})"),
         "JSON error: invalid type: floating point `1.5`, expected u64"},
        {"exp negative", sign(R"({"sub":"ops","exp":-1,"scope":"admin"})"),
         "JSON error: invalid value: integer `-1`, expected u64"},
        {"exp a string", sign(R"({"sub":"ops","exp":"1800000000","scope":"admin"})"),
         "JSON error: invalid type: string"},
        {"scope a list", sign(R"({"sub":"ops","exp":1800000000,"scope":["admin"]})"),
         "JSON error: invalid type: sequence, expected a string"},
        {"duplicate member", sign(claims_json(kNow, "read", R"("scope":"admin",)")),
         "JSON error: duplicate field `scope`"},
        {"trailing text", sign(admin_payload() + "x"), "JSON error: trailing characters"},

        {"expired by one second", sign(claims_json(kNow - 61, "admin")), "ExpiredSignature"},
        {"expired and with aud", sign(claims_json(0, "admin", R"("aud":"x",)")),
         "ExpiredSignature"},
        {"aud text", sign(claims_json(kNow, "admin", R"("aud":"gateway",)")), "InvalidAudience"},
        {"aud list", sign(claims_json(kNow, "admin", R"("aud":["a","b"],)")), "InvalidAudience"},
        {"aud null", sign(claims_json(kNow, "admin", R"("aud":null,)")), "InvalidAudience"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the event count below to what this one call logged.
        diag::ScopedCapture capture;
        const auto result = validate_admin_token(c.token, kSecret, c.now);
        const auto events = capture.events();
        if (c.reason.empty()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->sub, "ops");
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // The caller sees the same error for every rejected case in the table; only the warning
        // tells them apart.
        EXPECT_EQ(result.error(), AuthError::InvalidToken);
        ASSERT_EQ(events.size(), 1u);
        const auto& event = events[0];
        EXPECT_EQ(event.level, diag::Level::Warn);
        EXPECT_EQ(event.target, "nimbra_trevalo_lib::auth");
        // Only the start is compared, so a reason in the table may leave out the details that
        // follow it, such as the position of a JSON error.
        EXPECT_TRUE(event.message.starts_with("JWT validation failed: " + c.reason))
            << event.message;
        // Neither credential reaches the line, not even the signature alone.
        EXPECT_EQ(event.line.find(kSecret), std::string::npos) << event.line;
        // An empty string is found at offset 0 of any line, so the search would fail for the empty
        // token.
        if (!c.token.empty()) {
            EXPECT_EQ(event.line.find(c.token), std::string::npos) << event.line;
            const std::string signature = last_part(c.token);
            // Short last parts such as "AA", "!" or "e30" could turn up in a line by chance, so
            // only longer ones are searched for.
            if (signature.size() > 8) {
                EXPECT_EQ(event.line.find(signature), std::string::npos) << event.line;
            }
        }
    }
}

// The scope is split into words and compared exactly, case included: a comma does not separate
// words, and "administrator" does not count. These tokens are otherwise valid, so the refusal is
// InsufficientScope and, unlike InvalidToken, logs nothing.
TEST(ValidateAdminToken, NeedsTheWordAdminBetweenUnicodeWhiteSpace) {
    const struct {
        std::string scope;  // as written inside the JSON string
        bool admin;
    } cases[] = {
        {"admin", true},
        {"read admin write", true},
        {"  admin\\t\\n", true},
        {"read\\u3000admin", true},         // ideographic space
        {"read\\u00a0admin\\u2028", true},  // no-break space, line separator
        {"read\\u0085admin", true},         // next line
        {"read\\u1680admin\\u205f", true},
        {"Admin", false},
        {"administrator", false},
        {"admin,read", false},
        {"read,admin", false},
        {"", false},
        {"admin\\u200b", false},  // a zero-width space is no white space
        {"ad min", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        diag::ScopedCapture capture;
        // The expiry equals the clock, which the leeway allows, so the scope alone decides the
        // result.
        const auto result = validate_admin_token(sign(claims_json(kNow, c.scope)), kSecret, kNow);
        if (c.admin) {
            ASSERT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), AuthError::InsufficientScope);
        }
        EXPECT_TRUE(capture.events().empty());
    }
}

TEST(ValidateAdminToken, ReturnsTheClaimsAndKeysWithTheSecretAsItStands) {
    // A secret that is also valid Base64 is used as text, not decoded.
    const std::string secret = "c2VjcmV0";
    const std::string token =
        sign_jwt(kHs256, claims_json(kNow, "read admin", R"("iss":"me",)"), secret);
    const auto claims = validate_admin_token(token, secret, kNow);
    ASSERT_TRUE(claims.has_value());
    // The token also carries `iss`, which is accepted but leaves the returned claims equal to
    // these three values.
    EXPECT_EQ(*claims, (Claims{"ops", kNow, "read admin"}));
    diag::ScopedCapture capture;
    // "secret" is what the Base64 text decodes to, so a validator that decoded its key would
    // wrongly accept the token here.
    EXPECT_FALSE(validate_admin_token(token, "secret", kNow).has_value());
}

// Leaving out the third argument selects the default clock, so both expiries are far enough from
// the present for the result not to depend on when the test runs.
TEST(ValidateAdminToken, UsesTheRealTimeClockByDefault) {
    diag::ScopedCapture capture;
    // Expiry in 2100, and one minute after the epoch.
    EXPECT_TRUE(validate_admin_token(sign(claims_json(4'102'444'800, "admin")), kSecret));
    // Even with the leeway this token ran out 120 seconds after the epoch; a default clock stuck
    // at 0 would accept it.
    EXPECT_FALSE(validate_admin_token(sign(claims_json(60, "admin")), kSecret));
    EXPECT_TRUE(capture.contains("JWT validation failed: ExpiredSignature"));
}

}  // namespace
}  // namespace trevalo::auth
