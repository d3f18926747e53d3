#pragma once

#include <string_view>

namespace trevalo::service {

// Where each service reports its fallbacks and failed attempts.
inline constexpr std::string_view kEmbeddingLogTarget = "nimbra_trevalo_lib::service::embedding";
inline constexpr std::string_view kTtsLogTarget = "nimbra_trevalo_lib::service::tts";
inline constexpr std::string_view kSttLogTarget = "nimbra_trevalo_lib::service::stt";

}  // namespace trevalo::service
