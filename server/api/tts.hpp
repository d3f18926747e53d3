#pragma once

// POST /v1/audio/speech: the audio of the first backend that accepts the request, passed on block
// by block as it arrives, always as audio/mpeg.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

namespace trevalo::api {

struct CreateSpeechRequest {
    std::string model{};
    std::string input{};
    std::string voice{};
    std::optional<std::string> response_format{};
    std::optional<float> speed{};
};

}  // namespace trevalo::api

namespace trevalo::json {

template <>
struct Record<api::CreateSpeechRequest> {
    using T = api::CreateSpeechRequest;
    static constexpr std::string_view name = "CreateSpeechRequest";
    static constexpr auto fields = std::tuple{
        required("model", &T::model), required("input", &T::input),
        required("voice", &T::voice), optional("response_format", &T::response_format),
        optional("speed", &T::speed),
    };
};

}  // namespace trevalo::json
