// REST chat bodies: the JSON reader and the typed decoding of OpenAIChatRequest. What decodes
// must be well-formed JSON, and its encoding (the upstream body) must decode again to the same
// request.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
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
    auto decoded = json::decode<ChatRequest>(input);
    const auto held = json::parse(input);
    if (!decoded) {
        const json::Error& error = decoded.error();
        check(!error.message.empty(), "a decoding error has a message");
        check(error.position.line >= 1 && error.position.column <= size,
              "a decoding error lies inside the input", error.to_string());
        // Shape errors come only from well-formed text; malformed text never decodes.
        if (error.is_syntax()) {
            check(!held.has_value(), "text the decoder finds malformed is malformed",
                  error.to_string());
        }
        return 0;
    }
    // Skipped members are checked for syntax only, so a number beyond the range of a double is
    // refused by the reader of held values and passes unread in a member the record lacks.
    check(held.has_value() || held.error().message == "number out of range",
          "a decoded request is well-formed JSON", held ? "" : held.error().to_string());

    const std::string text = json::encode(*decoded);
    auto again = json::decode<ChatRequest>(text);
    check(again.has_value(), "an encoded request decodes again",
          again ? text : again.error().to_string() + " in " + text);

    ChatRequest expected = std::move(*decoded);
    drop_non_finite(expected.temperature);
    drop_non_finite(expected.top_p);
    drop_non_finite(expected.presence_penalty);
    drop_non_finite(expected.frequency_penalty);
    check(*again == expected, "an encoded request decodes to the same request", text);
    check(json::encode(*again) == json::encode(expected), "encoding is stable", text);
    return 0;
}
