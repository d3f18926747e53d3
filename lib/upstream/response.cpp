#include "upstream/response.hpp"

namespace trevalo::upstream {

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header& field : fields) {
        if (header_name_equals(field.name, name)) return std::string_view(field.value);
    }
    return std::nullopt;
}

}  // namespace trevalo::upstream
