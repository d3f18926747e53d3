// REST chat bodies: the JSON reader and the typed decoding of OpenAIChatRequest. What decodes
// must be well-formed JSON, and its encoding (the upstream body) must decode again to the same
// request.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "fuzz/check.hpp"
#include "fuzz/request_round_trip.hpp"
#include "json/codec.hpp"
#include "providers/messages.hpp"

namespace {

using trevalo::fuzz::check;
namespace json = trevalo::json;
using trevalo::providers::ChatRequest;

// The writer puts a non-finite float as null, which reads back as absent: such a value (an
// overflowing literal such as 1e39) cannot survive the trip, anything else must.
void drop_non_finite(std::optional<float>& value) {
    if (value && !std::isfinite(*value)) value.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto trip = trevalo::fuzz::decode_round_trip<ChatRequest>(input);
    if (!trip) return 0;

    ChatRequest expected = std::move(trip->decoded);
    drop_non_finite(expected.temperature);
    drop_non_finite(expected.top_p);
    drop_non_finite(expected.presence_penalty);
    drop_non_finite(expected.frequency_penalty);
    check(trip->again == expected, "an encoded request decodes to the same request", trip->text);
    check(json::encode(trip->again) == json::encode(expected), "encoding is stable", trip->text);
    return 0;
}
