#include "http/headers.hpp"

#include <algorithm>

namespace trevalo::http {

namespace {

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    for (const auto& [field_name, value] : fields_) {
        if (iequals(field_name, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [field_name, value] : fields_) {
        if (iequals(field_name, name)) values.emplace_back(value);
    }
    return values;
}

void Headers::append(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    erase(name);
    append(std::move(name), std::move(value));
}

std::size_t Headers::erase(std::string_view name) {
    return std::erase_if(fields_, [&](const Field& field) { return iequals(field.first, name); });
}

}  // namespace trevalo::http
