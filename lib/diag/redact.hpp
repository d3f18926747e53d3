#pragma once

#include <string>
#include <string_view>

namespace trevalo::diag {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The URI with the value of every `token` query parameter replaced by
// "[REDACTED]": `/rpc?token=abc&x=1` becomes `/rpc?token=[REDACTED]&x=1`.
// Parameter names are compared after percent-decoding (and `+` as a blank),
// the way the query reader sees them, so `tok%65n=abc` is redacted too.
// A bare `token` without `=` carries no value and stays as it is.
std::string redact_token_query(std::string_view uri);

}  // namespace trevalo::diag
