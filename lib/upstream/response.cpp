/*
 * Finds answer headers by scanning them in order; the returned view borrows from `fields`.
 */
#include "upstream/response.hpp"

#include "text/ascii.hpp"

namespace trevalo::upstream {

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header& field : fields) {
        if (text::iequals(field.name, name)) return std::string_view(field.value);
    }
    return std::nullopt;
}

}  // namespace trevalo::upstream
