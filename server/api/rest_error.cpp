#include "api/rest_error.hpp"

#include <cstdint>
#include <string>

#include "json/writer.hpp"

namespace trevalo::api {

namespace {

http::Response error_reply(std::uint16_t status, std::string_view message, std::string_view type) {
    // A document assembled at run time: keys in ascending order.
    std::string body;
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
    return http::Response::json(status, std::move(body));
}

}  // namespace

http::Response server_error(std::string_view message) {
    return error_reply(500, message, "server_error");
}

http::Response invalid_request(std::string_view message) {
    return error_reply(400, message, "invalid_request_error");
}

}  // namespace trevalo::api
