#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::http {

// The name-value pairs of a query string ("a=1&b=x+y"), in order, decoded as
// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte (a "%" not
// followed by two hex digits stays as it is), bytes that are not UTF-8 become
// U+FFFD. Empty pieces are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The value of the first pair named `name`.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace trevalo::http
