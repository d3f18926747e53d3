#pragma once

// The request-context layer, outermost on both routers: what the service family's proxy tells
// about a request (its forwarded path prefix and two context headers), kept as request values.
// It never refuses and changes nothing else; no handler reads the values yet.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace trevalo::api {

// `x-forwarded-prefix` without trailing "/"; empty when absent or unreadable.
struct BasePath {
    std::string value;
};

// `x-nimbra-context` as an unsigned decimal number; 0 when absent or not such a number.
struct NimbraContext {
    std::uint64_t value = 0;
};

// `x-nimbra-claims` split at "," with each item trimmed, empty items kept; absent when the
// header is absent or unreadable.
struct NimbraClaims {
    std::optional<std::vector<std::string>> items;
};

// The readers of the three headers, given the header's first value. A value with a byte other
// than tab or 0x20-0x7E counts as absent.
BasePath read_base_path(std::optional<std::string_view> header);
NimbraContext read_nimbra_context(std::optional<std::string_view> header);
NimbraClaims read_nimbra_claims(std::optional<std::string_view> header);

// Stores BasePath, NimbraContext and NimbraClaims on every request, then passes it on.
boost::asio::awaitable<http::Response> base_path_middleware(http::Request& request,
                                                            const http::Handler& next);

}  // namespace trevalo::api
