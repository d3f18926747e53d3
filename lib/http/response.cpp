#include "http/response.hpp"

#include "text/http_status.hpp"

namespace trevalo::http {
namespace {

// The codes whose phrase the gateway writes itself. A status line of any other code takes
// Beast's phrase and the trace names none: naming more would change what clients and logs see.
constexpr text::ReasonPhraseSubset kNamedStatuses({100, 101, 200, 201, 202, 204, 206, 301, 302,
                                                   304, 307, 308, 400, 401, 403, 404, 405, 406,
                                                   408, 409, 410, 411, 413, 414, 415, 417, 422,
                                                   429, 431, 500, 501, 502, 503, 504, 505});

// Room for a reply's usual fields (its type and what the layers add, such as Vary), so that the
// list does not grow field by field.
constexpr std::size_t kUsualReplyFields = 4;
constexpr std::size_t kUsualReplyFieldBytes = 96;

// A reply with `status` and a body of `type`.
Response typed(std::uint16_t status, std::string_view type, std::string body) {
    Response response;
    response.status = status;
    response.headers.reserve(kUsualReplyFields, kUsualReplyFieldBytes);
    response.headers.set("content-type", type);
    response.body = std::move(body);
    return response;
}

}  // namespace

Response Response::empty(std::uint16_t status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::text(std::uint16_t status, std::string body) {
    return typed(status, kTextPlainUtf8, std::move(body));
}

Response Response::json(std::uint16_t status, std::string body) {
    return typed(status, kApplicationJson, std::move(body));
}

Response Response::stream(std::uint16_t status, std::unique_ptr<BodyStream> body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

const std::string& Response::bytes() const noexcept {
    static const std::string kNone;
    const auto* text = std::get_if<std::string>(&body);
    return text ? *text : kNone;
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
    return kNamedStatuses.find(status).value_or("");
}

}  // namespace trevalo::http
