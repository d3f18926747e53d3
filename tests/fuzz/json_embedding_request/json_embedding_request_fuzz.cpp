// REST embedding bodies: the JSON reader and the typed decoding of CreateEmbeddingRequest. What
// decodes must be well-formed JSON, and its encoding (the upstream body) must decode again to the
// same request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "providers/embeddings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using trevalo::fuzz::check;
    namespace json = trevalo::json;
    using trevalo::providers::EmbeddingRequest;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = json::decode<EmbeddingRequest>(input);
    const auto held = json::parse(input);
    if (!decoded) {
        const json::Error& error = decoded.error();
        check(!error.message.empty(), "a decoding error has a message");
        check(error.position.line >= 1 && error.position.column <= size,
              "a decoding error lies inside the input", error.to_string());
        if (error.is_syntax()) {
            check(!held.has_value(), "text the decoder finds malformed is malformed",
                  error.to_string());
        }
        return 0;
    }
    // Skipped members are checked for syntax only (see the chat target).
    check(held.has_value() || held.error().message == "number out of range",
          "a decoded request is well-formed JSON", held ? "" : held.error().to_string());

    const std::string text = json::encode(*decoded);
    auto again = json::decode<EmbeddingRequest>(text);
    check(again.has_value(), "an encoded request decodes again",
          again ? text : again.error().to_string() + " in " + text);
    check(*again == *decoded, "an encoded request decodes to the same request", text);
    return 0;
}
