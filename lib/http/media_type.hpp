#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::http {

// A parsed media type ("type/subtype; name=value"): type, subtype and
// parameter names in lower case, parameter values unquoted as given.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> parameters;

    // The value of parameter `name` (compared case-insensitively).
    std::optional<std::string_view> parameter(std::string_view name) const noexcept;
    // The structured-syntax suffix: "json" for "vnd.api+json".
    std::optional<std::string_view> suffix() const noexcept;
};

// Reads a Content-Type value; nothing when it is not a well-formed media type.
std::optional<MediaType> parse_media_type(std::string_view text);

// Only visible ASCII and horizontal tabs: the header values that can be read
// as text at all.
bool is_visible_ascii(std::string_view value) noexcept;

}  // namespace trevalo::http
