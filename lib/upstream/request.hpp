#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "upstream/http_error.hpp"

namespace trevalo::upstream {

enum class Method : std::uint8_t { Get, Post };

struct Header {
    std::string name;
    std::string value;
};

// Raw body bytes sent with one Content-Type header (unless the request sets its own).
struct Body {
    std::string content_type;
    std::string bytes;
};

// One part of a multipart/form-data body. A part with a file name is a file part.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;

    static FormPart text(std::string name, std::string value);
    static FormPart file(std::string name, std::string file_name, std::string content_type,
                         std::string bytes);
};

// A multipart/form-data body; parts go out in this order, with a fresh random boundary and a
// Content-Length header.
struct MultipartForm {
    std::vector<FormPart> parts;
};

struct Request {
    Method method = Method::Post;
    std::string url;  // absolute http:// or https:// URL
    std::vector<Header> headers;
    std::variant<std::monostate, Body, MultipartForm> body;
};

// Checks what the client would refuse to send: a URL that is not absolute http(s), a header name
// that is not a token, a header value with CR, LF, NUL or another control character (tab is
// allowed), a content type likewise, a form field name or file name with NUL, a body on GET.
// The error names the offending header but never shows its value.
std::expected<void, HttpError> validate(const Request& request);

}  // namespace trevalo::upstream
