#include "http/response.hpp"

namespace trevalo::http {

Response Response::empty(std::uint16_t status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::text(std::uint16_t status, std::string body) {
    Response response;
    response.status = status;
    response.headers.set("content-type", std::string(kTextPlainUtf8));
    response.body = std::move(body);
    return response;
}

Response Response::json(std::uint16_t status, std::string body) {
    Response response;
    response.status = status;
    response.headers.set("content-type", std::string(kApplicationJson));
    response.body = std::move(body);
    return response;
}

Response Response::stream(std::uint16_t status, std::unique_ptr<BodyStream> body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

const std::string& Response::bytes() const noexcept {
    static const std::string none;
    const auto* text = std::get_if<std::string>(&body);
    return text ? *text : none;
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

}  // namespace trevalo::http
