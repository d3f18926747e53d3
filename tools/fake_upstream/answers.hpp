#pragma once

#include <cstdint>
#include <string_view>

#include "fake_upstream/behaviour.hpp"
#include "fake_upstream/reply.hpp"

namespace trevalo::fake_upstream {

enum class Endpoint { chat, embeddings, speech, transcriptions, unknown };

// Provider base URLs differ ("/v1", "/api/v1", "/openai/v1"), so only the path's end counts.
Endpoint endpoint_of(std::string_view target);

struct Request {
    std::string_view method;
    std::string_view target;
    std::string_view content_type;
    std::string_view body;
};

// Plans the answer to one request: the endpoint by its path, the behaviour by its model name on
// top of `defaults`. Bad input gives a 400 plan. `serial` makes the answer's ids unique.
Reply answer(const Request& request, const Behaviour& defaults, std::uint64_t serial);

// The answer of an endpoint to a typical request, planned once for fast mode.
Reply prepared_answer(Endpoint endpoint, bool stream, const Behaviour& defaults);

// Whether a chat body asks for a stream, found without parsing the body (fast mode).
bool asks_for_stream(std::string_view body);

}  // namespace trevalo::fake_upstream
