#pragma once

// JSON Web Tokens signed with HMAC-SHA256 for tests, made with OpenSSL alone so that they do not
// share code with the validator they test. Header and payload are taken as given, so a test can
// sign any shape, well-formed or not.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace trevalo::testing {

// Base64url without padding.
inline std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
    return out;
}

inline std::string hmac_sha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// "{header}.{payload}.{signature}", each part Base64url-encoded, signed under `secret`.
inline std::string sign_jwt(std::string_view header_json, std::string_view payload_json,
                            std::string_view secret) {
    const std::string signing_input = base64url(header_json) + "." + base64url(payload_json);
    return signing_input + "." + base64url(hmac_sha256(secret, signing_input));
}

inline std::string sign_hs256(std::string_view payload_json, std::string_view secret) {
    return sign_jwt(R"({"alg":"HS256","typ":"JWT"})", payload_json, secret);
}

}  // namespace trevalo::testing
