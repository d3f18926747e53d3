#include "middleware/admin_auth.hpp"

#include <openssl/crypto.h>

#include "auth/jwt.hpp"
#include "middleware/bearer.hpp"

namespace trevalo::middleware {
namespace {

// Equal length and equal bytes. The bytes are compared in a time that does not depend on where
// the first difference lies; only a difference in length returns early.
bool same_token(std::string_view presented, std::string_view expected) noexcept {
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// The token to check, or the refusal when none is presented.
std::expected<std::string_view, AdminRefusal> presented_token(
    const TokenQuery& query, std::optional<std::string_view> authorization) {
    std::optional<std::string_view> from_query;
    if (query.token && !query.token->empty()) from_query = *query.token;

    if (authorization) {
        if (authorization->empty()) return std::unexpected(kAuthorizationRequired);
        if (is_header_text(*authorization)) {
            // A readable header decides alone: another scheme is no fallback to the query.
            if (!authorization->starts_with(kBearerPrefix)) {
                return std::unexpected(kAuthorizationRequired);
            }
            return authorization->substr(kBearerPrefix.size());
        }
        // A header that is not text is treated as no header.
    }
    if (!from_query) return std::unexpected(kAuthorizationRequired);
    return *from_query;
}

}  // namespace

std::expected<TokenQuery, AdminRefusal> read_token_query(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    TokenQuery query;
    for (const auto& [name, value] : pairs) {
        if (name != "token") continue;
        if (query.token) return std::unexpected(kDuplicateTokenQuery);
        query.token = value;
    }
    return query;
}

std::expected<void, AdminRefusal> check_admin_credentials(
    const AdminAuth& auth, const TokenQuery& query, std::optional<std::string_view> authorization) {
    const auto token = presented_token(query, authorization);
    if (!token) return std::unexpected(token.error());

    if (auth.admin_token && same_token(*token, *auth.admin_token)) return {};
    if (!auth.jwt_secret) return std::unexpected(kInvalidAdminToken);
    const auto claims = auth::validate_admin_token(*token, *auth.jwt_secret);
    if (claims) return {};
    switch (claims.error()) {
        case auth::AuthError::InsufficientScope:
            return std::unexpected(kInsufficientPermissions);
        case auth::AuthError::InvalidToken:
            break;
    }
    return std::unexpected(kInvalidAdminToken);
}

}  // namespace trevalo::middleware
