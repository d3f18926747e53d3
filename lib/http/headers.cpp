#include "http/headers.hpp"

#include "text/ascii.hpp"

namespace trevalo::http {

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    for (const auto& [field_name, value] : fields_) {
        if (text::iequals(field_name, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [field_name, value] : fields_) {
        if (text::iequals(field_name, name)) values.emplace_back(value);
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
    return std::erase_if(fields_,
                         [&](const Field& field) { return text::iequals(field.first, name); });
}

}  // namespace trevalo::http
