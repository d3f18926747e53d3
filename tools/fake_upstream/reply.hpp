#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_upstream/behaviour.hpp"

namespace trevalo::fake_upstream {

enum class Framing { length, chunked };

// A planned answer: what to write, and where to misbehave. The connection carries it out.
struct Reply {
    std::uint16_t status = 200;
    std::string content_type;
    Framing framing = Framing::length;
    // Length framing: the body is the pieces joined. Chunked: one HTTP chunk per piece.
    std::vector<std::string> pieces;
    Fault fault = Fault::none;
    // Drop the connection after this many pieces (chunked) or bytes (length framing), without
    // finishing the body.
    std::optional<std::uint32_t> cut_after;
    std::chrono::milliseconds first_byte_delay{0};
    std::chrono::milliseconds piece_delay{0};
};

std::string_view reason_phrase(std::uint16_t status);

// Status line, headers and the blank line.
std::string render_head(const Reply& reply, bool keep_alive);

void append_chunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The whole response of a reply that has no fault, cut or delay.
std::string render_whole(const Reply& reply, bool keep_alive);

}  // namespace trevalo::fake_upstream
