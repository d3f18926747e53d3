/*
 * Formats decoding errors and grows their path from the innermost segment outwards, as each
 * enclosing read prepends its own.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace trevalo::json {

std::string Error::without_path() const {
    return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::string Error::to_string() const {
    if (path.empty()) return without_path();
    return fmt::format("{}: {}", path, without_path());
}

void Error::prepend_key(std::string_view key) {
    if (path.empty()) {
        path.assign(key);
    } else if (path.front() == '[') {
        path.insert(0, key);
    } else {
        path.insert(0, 1, '.');
        path.insert(0, key);
    }
}

// From "role", index 0 makes "[0].role"; the key "messages" then joins without a dot, giving
// "messages[0].role".
void Error::prepend_index(std::size_t index) {
    std::string segment = fmt::format("[{}]", index);
    if (!path.empty() && path.front() != '[') segment.push_back('.');
    path.insert(0, segment);
}

}  // namespace trevalo::json
