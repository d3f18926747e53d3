#pragma once

#include <string_view>

namespace trevalo::openai {

// Where the OpenAI-compatible client reports, as TREVALO_LOG directives and log readers match it.
inline constexpr std::string_view kLogTarget = "nimbra_trevalo_lib::providers::openai";

}  // namespace trevalo::openai
