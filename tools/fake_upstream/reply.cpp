/*
 * Turns a planned reply into HTTP/1.1 text. The head can be rendered alone, for a caller that
 * paces or breaks off the body itself, or together with the body in one string. Fault, cut and
 * delay fields are not looked at here; carrying them out is left to whoever writes to the
 * connection.
 */
#include "fake_upstream/reply.hpp"

#include <fmt/format.h>

#include "text/http_status.hpp"

namespace trevalo::fake_upstream {
namespace {

// The codes the fake names; the status line of any other says "Unknown", as tests of clients
// have always read it.
constexpr text::ReasonPhraseSubset kNamedStatuses({200, 400, 401, 403, 404, 405, 408, 413, 415, 422,
                                                   429, 431, 500, 502, 503, 504});

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
    return kNamedStatuses.find(status).value_or("Unknown");
}

std::string render_head(const Reply& reply, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    if (!reply.content_type.empty()) {
        head += fmt::format("Content-Type: {}\r\n", reply.content_type);
    }
    if (reply.framing == Framing::chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        std::size_t length = 0;
        // Counts every piece even if cut_after is set, so a body that is cut short has fewer bytes
        // than its head promised.
        for (const auto& piece : reply.pieces) length += piece.size();
        head += fmt::format("Content-Length: {}\r\n", length);
    }
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

void append_chunk(std::string& out, std::string_view data) {
    // A zero-length chunk would end the body early.
    if (data.empty()) return;
    // The size is in hexadecimal: 26 bytes of data give the line "1a".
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
    if (reply.framing == Framing::chunked) out += kLastChunk;
    return out;
}

}  // namespace trevalo::fake_upstream
