#pragma once

// POST /v1/audio/transcriptions: a multipart form with the audio file and its options, answered
// with the text of the first backend that transcribes it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

namespace trevalo::api {

struct TranscriptionResponse {
    std::string text{};
    std::optional<std::string> language{};
    std::optional<float> duration{};  // null when not finite
};

}  // namespace trevalo::api

namespace trevalo::json {

template <>
struct Record<api::TranscriptionResponse> {
    using T = api::TranscriptionResponse;
    static constexpr std::string_view name = "TranscriptionResponse";
    static constexpr auto fields = std::tuple{
        required("text", &T::text),
        optional("language", &T::language),
        optional("duration", &T::duration),
    };
};

}  // namespace trevalo::json
