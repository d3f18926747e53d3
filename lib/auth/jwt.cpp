#include "auth/jwt.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "auth/log_target.hpp"
#include "diag/log.hpp"
#include "json/reader.hpp"
#include "json/variant.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace trevalo::auth {
namespace {

// Every algorithm name a JSON Web Token header may carry; only HS256 is accepted, the others
// are refused as a wrong algorithm and any other name as an unreadable header.
enum class Algorithm {
    HS256,
    HS384,
    HS512,
    ES256,
    ES384,
    RS256,
    RS384,
    RS512,
    PS256,
    PS384,
    PS512,
    EdDSA
};

// The header members the validator looks at; others are ignored.
struct Header {
    Algorithm alg = Algorithm::HS256;
};

}  // namespace
}  // namespace trevalo::auth

namespace trevalo::json {

template <>
struct UnitVariants<auth::Algorithm> {
    static constexpr std::array<std::string_view, 12> names = {
        "HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
        "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA",
    };
};

template <>
struct Record<auth::Header> {
    static constexpr std::string_view name = "Header";
    static constexpr auto fields = std::tuple{json::required("alg", &auth::Header::alg)};
};

}  // namespace trevalo::json

namespace trevalo::auth {
namespace {

constexpr std::size_t kSha256Size = 32;

// Why a token was refused, as the WARN line names it.
using Reason = std::string;

struct Parts {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signed_text;  // header "." payload, as they stand in the token
};

std::optional<Parts> split_parts(std::string_view token) {
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
                 token.substr(second + 1), token.substr(0, second)};
}

std::expected<std::string, Reason> decode_part(std::string_view part) {
    auto bytes = text::decode_base64url_unpadded(part);
    if (!bytes) return std::unexpected("Base64 error: " + bytes.error().message);
    return std::move(*bytes);
}

Reason json_reason(const json::Error& error) {
    return "JSON error: " + error.without_path();
}

// A whole document holding one object read as the record T. The array form that records
// otherwise accept is refused: header and payload are objects.
template <class T>
std::expected<T, Reason> decode_object(std::string_view document) {
    json::Reader reader(document);
    const auto start = reader.checkpoint();
    auto token = reader.next();
    if (!token) return std::unexpected(json_reason(token.error()));
    if (token->kind != json::Kind::Object) {
        return std::unexpected(json_reason(
            reader.invalid_type(*token, fmt::format("struct {}", json::Record<T>::name))));
    }
    reader.restore(start);
    T value{};
    if (auto status = json::read(reader, value); !status) {
        return std::unexpected(json_reason(status.error()));
    }
    if (auto status = reader.finish(); !status) return std::unexpected(json_reason(status.error()));
    return value;
}

// Whether the top level of a well-formed object has a member called `name`, whatever its value.
std::expected<bool, Reason> has_member(std::string_view object, std::string_view name) {
    json::Reader reader(object);
    if (auto token = reader.next(); !token) return std::unexpected(json_reason(token.error()));
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(json_reason(key.error()));
        if (!*key) return false;
        if (**key == name) return true;
        if (auto status = reader.skip(); !status) {
            return std::unexpected(json_reason(status.error()));
        }
    }
}

std::optional<std::array<unsigned char, kSha256Size>> hmac_sha256(std::string_view key,
                                                                  std::string_view message) {
    // A null key would make OpenSSL keep no key at all; an empty one is a valid HMAC key.
    static constexpr unsigned char kEmpty = 0;
    const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    std::array<unsigned char, kSha256Size> mac{};
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                  mac.data(), mac.size(), &length) == nullptr ||
        length != mac.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return mac;
}

// Checks in a fixed order, so the first failure names the reason: parts, header, algorithm,
// signature, payload, then the expiry and audience settings.
std::expected<Claims, Reason> decode_token(std::string_view token, std::string_view secret,
                                           std::uint64_t now) {
    const auto parts = split_parts(token);
    if (!parts) return std::unexpected("InvalidToken");

    auto header_json = decode_part(parts->header);
    if (!header_json) return std::unexpected(std::move(header_json.error()));
    const auto header = decode_object<Header>(*header_json);
    if (!header) return std::unexpected(header.error());
    if (header->alg != Algorithm::HS256) return std::unexpected("InvalidAlgorithm");

    const auto signature = decode_part(parts->signature);
    if (!signature) return std::unexpected(signature.error());
    const auto expected = hmac_sha256(secret, parts->signed_text);
    if (!expected || signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
        return std::unexpected("InvalidSignature");
    }

    auto payload = decode_part(parts->payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto claims = decode_object<Claims>(*payload);
    if (!claims) return std::unexpected(std::move(claims.error()));

    // exp < now - leeway, written so that it cannot wrap below zero.
    if (now > kExpiryLeewaySeconds && claims->exp < now - kExpiryLeewaySeconds) {
        return std::unexpected("ExpiredSignature");
    }
    // No audience is configured, so a token meant for any audience is not meant for this one.
    const auto audience = has_member(*payload, "aud");
    if (!audience) return std::unexpected(audience.error());
    if (*audience) return std::unexpected("InvalidAudience");
    return std::move(*claims);
}

// Whether one of the words between runs of white space is exactly `word`.
bool has_word(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = text::decode_one(text.substr(at));
        if (decoded.valid && text::is_white_space(decoded.code_point)) {
            if (text.substr(start, at - start) == word) return true;
            start = at + decoded.length;
        }
        at += decoded.length;
    }
    return text.substr(start) == word;
}

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace

std::expected<Claims, AuthError> validate_admin_token(std::string_view token,
                                                      std::string_view secret,
                                                      std::uint64_t now_seconds) {
    auto claims = decode_token(token, secret, now_seconds);
    if (!claims) {
        // The reason names what failed, never the token's or the secret's text.
        TREVALO_LOG_WARN(kLogTarget, "JWT validation failed: {}", claims.error());
        return std::unexpected(AuthError::InvalidToken);
    }
    if (!has_word(claims->scope, "admin")) return std::unexpected(AuthError::InsufficientScope);
    return std::move(*claims);
}

std::expected<Claims, AuthError> validate_admin_token(std::string_view token,
                                                      std::string_view secret) {
    return validate_admin_token(token, secret, unix_seconds_now());
}

}  // namespace trevalo::auth
