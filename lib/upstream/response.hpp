#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/request.hpp"

namespace trevalo::upstream {

// The header fields of an answer in the order received.
struct Headers {
    std::vector<Header> fields;

    // The value of the first field named `name` (case-insensitive).
    std::optional<std::string_view> find(std::string_view name) const;
};

// A whole answer: the final response after redirects.
struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

}  // namespace trevalo::upstream
