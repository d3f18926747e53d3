#pragma once

// What every JSON request body target checks: a decoding error has a message and a position
// inside the input, text the decoder finds malformed is malformed, what decodes is well-formed
// JSON, and its encoding (the upstream body) decodes again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/check.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"

namespace trevalo::fuzz {

template <class Record>
struct RoundTrip {
    Record decoded;
    Record again;      // `decoded` encoded, then decoded
    std::string text;  // that encoding
};

// The request `input` decodes to and its round trip; nothing when it does not decode.
template <class Record>
std::optional<RoundTrip<Record>> decode_round_trip(std::string_view input) {
    auto decoded = json::decode<Record>(input);
    const auto held = json::parse(input);
    if (!decoded) {
        const json::Error& error = decoded.error();
        check(!error.message.empty(), "a decoding error has a message");
        check(error.position.line >= 1 && error.position.column <= input.size(),
              "a decoding error lies inside the input", error.to_string());
        // Shape errors come only from well-formed text; malformed text never decodes.
        if (error.is_syntax()) {
            check(!held.has_value(), "text the decoder finds malformed is malformed",
                  error.to_string());
        }
        return std::nullopt;
    }
    // Skipped members are checked for syntax only, so a number beyond the range of a double is
    // refused by the reader of held values and passes unread in a member the record lacks.
    check(held.has_value() || held.error().message == "number out of range",
          "a decoded request is well-formed JSON", held ? "" : held.error().to_string());

    std::string text = json::encode(*decoded);
    auto again = json::decode<Record>(text);
    check(again.has_value(), "an encoded request decodes again",
          again ? text : again.error().to_string() + " in " + text);
    return RoundTrip<Record>{std::move(*decoded), std::move(*again), std::move(text)};
}

}  // namespace trevalo::fuzz
