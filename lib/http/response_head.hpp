#pragma once

// The head of a reply as the connection writes it: the status line, the handler's fields and the
// fields of the framing, which only the connection sets.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace trevalo::http {

// How the body after the head is delimited.
enum class Framing {
    None,     // no body (1xx, 204, 304), or one that ends with the connection
    Length,   // `content-length`
    Chunked,  // `transfer-encoding: chunked`
};

struct HeadFraming {
    unsigned version = 11;  // 10 or 11
    bool keep_alive = true;
    Framing framing = Framing::None;
    std::uint64_t content_length = 0;  // with Framing::Length
};

// Whether the connection sets the field itself (`content-length`, `transfer-encoding`,
// `connection`, `date`): a handler's own value is dropped.
bool is_managed_header(std::string_view name);

// A field that would break the framing of the reply (a line break inside a value, a name that
// is no token) is never written.
bool is_writable_field(std::string_view name, std::string_view value);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", without the locale.
std::string_view http_date(std::chrono::system_clock::time_point now);

// Appends the head: the status line, the handler's writable fields that the connection does not
// manage (repeated names kept together, in the order of their first use), `Date`, then
// `Connection` and the framing field as `framing` asks. The bytes are those of Beast's
// serializer for the same message.
void append_response_head(std::string& out, std::uint16_t status, const Headers& headers,
                          const HeadFraming& framing, std::chrono::system_clock::time_point now);

}  // namespace trevalo::http
