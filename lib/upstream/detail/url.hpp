#pragma once

#include <optional>
#include <string>

namespace trevalo::upstream::detail {

struct UrlParts {
    std::string scheme;    // lower case
    std::string redacted;  // scheme, host, port and path: no user info, query or fragment
};

// The parts of an absolute URL as curl parses it; nullopt when curl would refuse it.
std::optional<UrlParts> inspect_url(const std::string& url);

}  // namespace trevalo::upstream::detail
