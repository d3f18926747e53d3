#include "http/body.hpp"

#include "text/ascii.hpp"

#include <fmt/format.h>

#include "http/media_type.hpp"

namespace trevalo::http {

namespace {

constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";

Response buffer_refusal(std::uint16_t status, std::string_view reason) {
    return Response::text(status, fmt::format("{}{}", kBufferFailure, reason));
}

Response too_large() {
    return buffer_refusal(413, "length limit exceeded");
}

}  // namespace

asio::awaitable<std::expected<std::string, Response>> read_body(Request& request,
                                                                std::size_t limit) {
    const auto declared = request.body.declared_length();
    // A body announced as too long is refused without reading any of it.
    if (declared && *declared > limit) co_return std::unexpected(too_large());
    std::string body;
    for (;;) {
        auto ready = request.body.try_read_chunk();
        if (!ready) ready.emplace(co_await request.body.read_chunk());
        auto& chunk = *ready;
        if (!chunk) co_return std::unexpected(buffer_refusal(400, chunk.error().reason));
        if (chunk->empty()) break;
        if (chunk->size() > limit - body.size()) co_return std::unexpected(too_large());
        if (body.empty() && declared && chunk->size() == *declared) {
            body = std::move(*chunk);  // the whole body in one piece, as usual: not copied
        } else {
            // Sized once for an announced length, rather than copied again at every doubling.
            if (body.empty() && declared) body.reserve(static_cast<std::size_t>(*declared));
            body += *chunk;
        }
        // A body of its announced length is complete: the read that would say so is spared.
        if (declared && body.size() == *declared) break;
    }
    co_return body;
}

bool has_json_content_type(const Headers& headers) {
    const auto value = headers.get("content-type");
    if (!value) return false;
    // The usual value, settled without parsing it.
    if (text::iequals(*value, "application/json")) return true;
    if (!is_visible_ascii(*value)) return false;
    const auto media = parse_media_type(*value);
    return media && media->type == "application" &&
           (media->subtype == "json" || media->suffix() == "json");
}

Response json_content_type_refusal() {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_refusal(std::string_view error) {
    return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", error));
}

Response json_data_refusal(std::string_view error) {
    return Response::text(
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error));
}

}  // namespace trevalo::http
