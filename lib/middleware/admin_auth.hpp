#pragma once

// The credential check of the admin JSON-RPC route: the static admin token or an HS256 JSON
// Web Token with the "admin" scope. Pure logic; the layer around the route reads the query
// string and the authorization header and turns a refusal into a plain-text reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::middleware {

// The admin credentials, built once at start-up and never changed. Neither is ever present and
// empty: the configuration reads an empty variable as absent.
struct AdminAuth {
    std::optional<std::string> admin_token;  // the static admin token
    std::optional<std::string> jwt_secret;   // the HMAC key of admin JSON Web Tokens
};

// The query-string record read from every request: the value of the key "token".
struct TokenQuery {
    std::optional<std::string> token;

    bool operator==(const TokenQuery&) const = default;
};

// A refusal's status and plain-text body. Bodies never hold a token or the secret.
struct AdminRefusal {
    std::uint16_t status = 0;
    std::string_view body;

    bool operator==(const AdminRefusal&) const = default;
};

inline constexpr std::string_view kAdminRefusalContentType = "text/plain; charset=utf-8";

inline constexpr AdminRefusal kDuplicateTokenQuery{
    400, "Failed to deserialize query string: duplicate field `token`"};
inline constexpr AdminRefusal kAuthorizationRequired{
    401, "Authorization required. Use: Authorization: Bearer <token>"};
inline constexpr AdminRefusal kInsufficientPermissions{
    403, "Insufficient permissions (admin scope required)"};
inline constexpr AdminRefusal kInvalidAdminToken{403, "Invalid admin token"};

// Reads the decoded name-value pairs of the request's query string, in order. Only the name
// "token" counts (compared exactly); a second one is refused at once with 400.
std::expected<TokenQuery, AdminRefusal> read_token_query(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// Decides the request, given the credentials, its query record and its first authorization
// value. The presented token comes from a well-formed "Bearer " header, or from the query when
// the header is absent or holds bytes other than tab and 0x20..0x7E; an empty query value counts
// as absent. It passes when it equals the static token (compared in constant time) or is a
// valid admin JSON Web Token under the secret. Nothing is logged here but the token validator's
// WARN lines.
std::expected<void, AdminRefusal> check_admin_credentials(
    const AdminAuth& auth, const TokenQuery& query, std::optional<std::string_view> authorization);

}  // namespace trevalo::middleware
