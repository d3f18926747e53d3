/*
 * Builds the JSON error body with one shared writer routine and wraps it in a 500 or 400 reply,
 * the status and the type string always chosen together.
 */
#include "api/rest_error.hpp"

#include <string>

#include "json/writer.hpp"

namespace trevalo::api {

namespace {

// For example, "No file provided" with "invalid_request_error" gives {"error":{"message":"No file
// provided","type":"invalid_request_error"}}.
std::string error_body(std::string_view message, std::string_view type) {
    // A document assembled at run time: keys in ascending order.
    std::string body;
    // The writer fills `body` in place, so each begin_object needs its end_object before the
    // return.
    json::Writer writer(body);
    writer.begin_object();
    writer.key("error");
    writer.begin_object();
    writer.key("message");
    writer.string(message);
    writer.key("type");
    writer.string(type);
    writer.end_object();
    writer.end_object();
    return body;
}

}  // namespace

http::Response server_error(std::string_view message) {
    return http::Response::json(500, server_error_body(message));
}

std::string server_error_body(std::string_view message) {
    return error_body(message, "server_error");
}

http::Response invalid_request(std::string_view message) {
    return http::Response::json(400, error_body(message, "invalid_request_error"));
}

}  // namespace trevalo::api
