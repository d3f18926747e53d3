/*
 * Checks an outgoing request before anything is sent and reports the first rule it breaks. The
 * checks run in a fixed order: URL, headers, method against body, then the content types and names
 * inside the body. `validate` is a thin wrapper over `detail::validate_and_parse`, which also
 * hands back the parsed URL parts so that its caller need not parse the URL again. Failures carry
 * the kind `InvalidRequest` and a message starting with "builder error: ".
 */
#include "upstream/request.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/search.hpp"
#include "upstream/detail/url.hpp"
#include "upstream/detail/validate.hpp"

namespace trevalo::upstream {
namespace {

// Visible ASCII, blank, tab and bytes from 0x80 up (opaque octets), as HTTP field values allow.
bool valid_header_value(std::string_view value) {
    // The class marks control bytes as candidates and the predicate lets tab through, so the
    // search reaches `end` only when no byte is refused: "a\tb" passes, "a\nb" does not.
    constexpr text::ByteClass kRefused{.below = 0x20, .named = {0x7F}, .named_count = 1};
    const char* const end = value.data() + value.size();
    return text::find_first<kRefused>(value.data(), end, [](char c) { return c != '\t'; }) == end;
}

HttpError builder_error(std::string message) {
    return {HttpErrorKind::InvalidRequest, "builder error: " + std::move(message)};
}

std::expected<detail::SharedUrlParts, HttpError> check_url(const std::string& url) {
    auto parts = detail::inspect_shared_url(url);
    if (!parts) return std::unexpected(builder_error("invalid URL"));
    // The comparison is case-sensitive, so it depends on the form in which the URL parser returns
    // the scheme.
    if (parts->scheme != "http" && parts->scheme != "https") {
        return std::unexpected(builder_error("URL scheme is not http or https"));
    }
    return parts;
}

std::expected<void, HttpError> check_content_type(std::string_view content_type) {
    if (!valid_header_value(content_type)) {
        return std::unexpected(builder_error("invalid header value for `Content-Type`"));
    }
    return {};
}

}  // namespace

FormPart FormPart::text(std::string name, std::string value) {
    return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string file_name, std::string content_type,
                        std::string bytes) {
    // The bytes go second, into `data`, although they are the last argument. Setting `file_name`
    // is what makes this a file part, even when the name is empty.
    return {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)};
}

std::expected<void, HttpError> validate(const Request& request) {
    auto parsed = detail::validate_and_parse(request);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
}

namespace detail {

std::expected<SharedUrlParts, HttpError> validate_and_parse(const Request& request) {
    auto url = check_url(request.url);
    if (!url) return url;

    for (const Header& header : request.headers) {
        if (!text::is_token(header.name)) {
            return std::unexpected(builder_error("invalid header name"));
        }
        if (!valid_header_value(header.value)) {
            // The name has passed the token check by now, so it can be quoted in the message; the
            // value is left out.
            return std::unexpected(builder_error("invalid header value for `" + header.name + "`"));
        }
    }

    // The variant's alternative decides, not the size: a GET with an empty `Body` is refused too.
    if (request.method == Method::Get && !std::holds_alternative<std::monostate>(request.body)) {
        return std::unexpected(builder_error("a GET request cannot carry a body"));
    }
    if (const auto* body = std::get_if<Body>(&request.body)) {
        if (auto checked = check_content_type(body->content_type); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    if (const auto* form = std::get_if<MultipartForm>(&request.body)) {
        for (const FormPart& part : form->parts) {
            // curl takes these as C strings and escapes quotes and line breaks itself.
            if (part.name.find('\0') != std::string::npos ||
                (part.file_name && part.file_name->find('\0') != std::string::npos)) {
                return std::unexpected(builder_error("form part name or file name holds NUL"));
            }
            if (part.content_type) {
                if (auto checked = check_content_type(*part.content_type); !checked) {
                    return std::unexpected(std::move(checked.error()));
                }
            }
        }
    }
    return url;
}

}  // namespace detail
}  // namespace trevalo::upstream
