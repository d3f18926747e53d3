#pragma once

#include <string_view>

namespace trevalo::api {

// Where each REST endpoint reports the failures it answers.
inline constexpr std::string_view kChatLogTarget = "nimbra_trevalo_server::api::chat";
inline constexpr std::string_view kEmbeddingLogTarget = "nimbra_trevalo_server::api::embedding";
inline constexpr std::string_view kTtsLogTarget = "nimbra_trevalo_server::api::tts";
inline constexpr std::string_view kSttLogTarget = "nimbra_trevalo_server::api::stt";

}  // namespace trevalo::api
