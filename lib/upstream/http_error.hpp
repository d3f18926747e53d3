#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trevalo::upstream {

enum class HttpErrorKind : std::uint8_t {
    InvalidRequest,  // refused before anything was sent (bad URL, header name or value)
    Connect,         // name resolution, TCP connect or the proxy tunnel failed
    Tls,             // TLS handshake or certificate verification failed
    Timeout,         // the client's total time limit ran out
    Redirect,        // too many redirects, or a redirect to a refused scheme
    Transfer,        // sending the request or reading the answer failed otherwise
    Cancelled,       // the caller gave the request up
    Decode,          // an answer body could not be decoded (made by the client's users)
};

// A failed upstream request. `message` is one line for logs and error replies; it never holds a
// header value, a URL's user info or its query.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string message;

    // The error for a body that arrived but does not decode into the expected record.
    static HttpError decode(std::string_view detail);
};

}  // namespace trevalo::upstream
