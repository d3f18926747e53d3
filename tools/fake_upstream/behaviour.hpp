#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace trevalo::fake_upstream {

// What the fake does with one request, read from the requested model name so that a test going
// through the whole gateway can pick a fault by configuring an upstream model id.
enum class Fault {
    none,
    reset,  // read the request, then drop the connection with a TCP reset
    hang,   // read the request, never answer
    stall,  // send the status line and headers, then nothing
};

struct Behaviour {
    std::optional<std::uint16_t> status;  // answer this status with an error body
    Fault fault = Fault::none;
    bool bad_json = false;                   // 200 with a body (or stream event) that is not JSON
    bool wrong_shape = false;                // 200 with JSON that is not the expected record
    bool wrong_content_type = false;         // right body, content type text/plain
    bool no_done = false;                    // stream ends cleanly without the [DONE] event
    bool no_usage = false;                   // no usage object or usage chunk
    bool error_event = false;                // stream carries an {"error": ...} event
    bool tools = false;                      // the answer calls a tool
    std::optional<std::uint32_t> cut_after;  // drop the connection after N events/chunks/bytes
    std::uint32_t chunks = 3;                // content chunks of a stream, audio chunks of speech
    std::chrono::milliseconds chunk_delay{0};
    std::chrono::milliseconds first_byte_delay{0};
};

inline constexpr std::uint32_t kMaxChunks = 10'000;
inline constexpr std::chrono::milliseconds kMaxDelay{60'000};
inline constexpr std::chrono::milliseconds kDefaultSlowFirstByte{200};

// Reads the directives of a model name such as "gpt-4o+chunks-5+delay-20" on top of `defaults`.
// Tokens are separated by '+', '/', ',' or ':'; tokens that are no directive are ignored, so an
// ordinary model name gives `defaults` unchanged.
Behaviour parse_behaviour(std::string_view model, const Behaviour& defaults);

}  // namespace trevalo::fake_upstream
