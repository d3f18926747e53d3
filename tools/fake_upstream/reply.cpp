#include "fake_upstream/reply.hpp"

#include <fmt/format.h>

namespace trevalo::fake_upstream {

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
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
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string render_head(const Reply& reply, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    if (!reply.content_type.empty())
        head += fmt::format("Content-Type: {}\r\n", reply.content_type);
    if (reply.framing == Framing::chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        std::size_t length = 0;
        for (const auto& piece : reply.pieces) length += piece.size();
        head += fmt::format("Content-Length: {}\r\n", length);
    }
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

void append_chunk(std::string& out, std::string_view data) {
    // A zero-length chunk would end the body early.
    if (data.empty()) return;
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
}

std::string render_whole(const Reply& reply, bool keep_alive) {
    std::string out = render_head(reply, keep_alive);
    for (const auto& piece : reply.pieces) {
        if (reply.framing == Framing::chunked) {
            append_chunk(out, piece);
        } else {
            out += piece;
        }
    }
    if (reply.framing == Framing::chunked) out += last_chunk;
    return out;
}

}  // namespace trevalo::fake_upstream
