#pragma once

// Admin JSON Web Tokens: HS256 tokens in the compact serialization, signed with a shared
// secret, whose scope claim grants admin access.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

namespace trevalo::auth {

// Tokens whose `exp` lies up to this many seconds in the past are still accepted.
inline constexpr std::uint64_t kExpiryLeewaySeconds = 60;

// The claims of an admin token's payload; other members are ignored.
struct Claims {
    std::string sub;
    std::uint64_t exp = 0;  // whole seconds since 1970-01-01 UTC
    std::string scope;      // words separated by Unicode white space

    bool operator==(const Claims&) const = default;
};

enum class AuthError {
    InvalidToken,       // not decodable, wrongly signed, or failing validation (logged at WARN)
    InsufficientScope,  // valid, but no scope word is "admin" (not logged)
};

// Decodes and validates `token` as an HS256 JSON Web Token signed with the bytes of `secret`
// and checks that its scope holds the word "admin". The time is the real-time clock.
std::expected<Claims, AuthError> validate_admin_token(std::string_view token,
                                                      std::string_view secret);

// The same at `now_seconds` (whole seconds since 1970-01-01 UTC).
std::expected<Claims, AuthError> validate_admin_token(std::string_view token,
                                                      std::string_view secret,
                                                      std::uint64_t now_seconds);

}  // namespace trevalo::auth

namespace trevalo::json {

template <>
struct Record<auth::Claims> {
    static constexpr std::string_view name = "Claims";
    static constexpr auto fields = std::tuple{
        json::required("sub", &auth::Claims::sub),
        json::required("exp", &auth::Claims::exp),
        json::required("scope", &auth::Claims::scope),
    };
};

}  // namespace trevalo::json
