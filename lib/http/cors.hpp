#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace trevalo::http {

// The origins whose pages may read the responses: any, or exactly those listed.
class AllowedOrigins {
  public:
    static AllowedOrigins any() { return AllowedOrigins(true, {}); }
    // A configured list: "*" anywhere in it allows any origin; empty items are ignored.
    static AllowedOrigins from_list(std::span<const std::string> origins);

    // The `access-control-allow-origin` value for a request whose first `origin` header is
    // `origin`: "*" when any origin is allowed, the origin itself when it is listed (compared
    // exactly), nothing otherwise.
    std::optional<std::string> allow_origin(std::optional<std::string_view> origin) const;

  private:
    AllowedOrigins(bool any, std::vector<std::string> listed)
        : any_(any), listed_(std::move(listed)) {}

    bool any_;
    std::vector<std::string> listed_;
};

// CORS for any method and header, without credentials: every OPTIONS request is answered here
// with 200 and the allow headers, the methods and headers "*"; every other response gets
// `access-control-allow-origin`. The origin header is sent only as `origins` allows: "*" for any
// origin, else the request's origin when it is listed. Both kinds carry `vary` naming the request
// headers the answer depends on.
Layer cors_layer(AllowedOrigins origins = AllowedOrigins::any());

}  // namespace trevalo::http
