#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

// The limit of JSON and multipart request bodies: 2 MiB.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// Reads the whole body when it has at most `limit` bytes. Refusals:
// 413 "Failed to buffer the request body: length limit exceeded" and
// 400 "Failed to buffer the request body: {reason}" (plain text).
asio::awaitable<std::expected<std::string, Response>> read_body(Request& request,
                                                                std::size_t limit = kBodyLimit);

// Whether the first `content-type` is application/json or application/*+json.
bool has_json_content_type(const Headers& headers);

// The plain-text refusals of a JSON body.
Response json_content_type_refusal();                  // 415
Response json_syntax_refusal(std::string_view error);  // 400
Response json_data_refusal(std::string_view error);    // 422

}  // namespace trevalo::http
