#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/error.hpp"

namespace trevalo::providers {

// The one error of provider operations and chat routing. Displayed as the kind's prefix
// followed by what it holds ("API error: HTTP 401 Unauthorized: ...").
struct ProviderError {
    // An upstream answer outside 200-299: "HTTP {status}: {body}".
    struct Api {
        std::string text{};
    };
    struct RateLimited {
        std::string text{};
    };
    struct Authentication {
        std::string text{};
    };
    struct ModelNotFound {
        std::string text{};
    };
    // The HTTP client's description of a failed send, body read or answer decoding.
    struct Request {
        std::string text{};
    };
    struct Serialization {
        json::Error error{};
    };
    struct Other {
        std::string message{};
    };

    enum class Kind {
        Api,
        RateLimited,
        Authentication,
        ModelNotFound,
        Request,
        Serialization,
        Other
    };
    using Value = std::variant<Api, RateLimited, Authentication, ModelNotFound, Request,
                               Serialization, Other>;

    Value value;

    template <class K>
    requires std::is_constructible_v<Value, K&&> &&
        (!std::is_same_v<std::remove_cvref_t<K>, ProviderError>)ProviderError(K&& kind)
        : value(std::forward<K>(kind)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    std::string to_string() const;
};

}  // namespace trevalo::providers
