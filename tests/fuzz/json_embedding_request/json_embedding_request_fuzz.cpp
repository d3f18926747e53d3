// REST embedding bodies: the JSON reader and the typed decoding of CreateEmbeddingRequest. What
// decodes must be well-formed JSON, and its encoding (the upstream body) must decode again to the
// same request.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/request_round_trip.hpp"
#include "providers/embeddings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto trip = trevalo::fuzz::decode_round_trip<trevalo::providers::EmbeddingRequest>(input);
    if (!trip) return 0;
    trevalo::fuzz::check(trip->again == trip->decoded,
                         "an encoded request decodes to the same request", trip->text);
    return 0;
}
