#pragma once

// Speech and transcription requests and results.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

namespace trevalo::providers {

// Its JSON form is the upstream speech body; absent options are left out.
struct TtsRequest {
    std::string model{};
    std::string input{};
    std::string voice{};
    std::optional<std::string> response_format{};
    std::optional<float> speed{};

    friend bool operator==(const TtsRequest&, const TtsRequest&) = default;
};

// Bytes shared without copying between the HTTP layers and the services.
using SharedBytes = std::shared_ptr<const std::string>;

// One item of a speech answer: a block of audio bytes, or the message of a failed read.
using SpeechItem = std::expected<SharedBytes, std::string>;

// Uploaded as a multipart form; only model, file, language and prompt go upstream.
struct SttRequest {
    SharedBytes file = std::make_shared<const std::string>();
    std::string file_name{};
    std::string model{};
    std::optional<std::string> language{};
    std::optional<std::string> prompt{};
    std::optional<std::string> response_format{};
    std::optional<float> temperature{};
};

struct SttResponse {
    std::string text{};
    std::optional<std::string> language{};
    std::optional<float> duration{};

    friend bool operator==(const SttResponse&, const SttResponse&) = default;
};

}  // namespace trevalo::providers

namespace trevalo::json {

template <>
struct Record<providers::TtsRequest> {
    using T = providers::TtsRequest;
    static constexpr std::string_view name = "TtsRequest";
    static constexpr auto fields = std::tuple{
        required("model", &T::model), required("input", &T::input),
        required("voice", &T::voice), optional("response_format", &T::response_format),
        optional("speed", &T::speed),
    };
};

}  // namespace trevalo::json
