#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::fake_upstream {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty when the part has none
    std::string data;
};

// The boundary parameter of a multipart/form-data content type.
std::expected<std::string, std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart/form-data body into its parts; the error says what is malformed.
std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                                  std::string_view body);

}  // namespace trevalo::fake_upstream
