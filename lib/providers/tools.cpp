/*
 * Writes a complete tool call through the JSON layer.
 */
#include "providers/tools.hpp"

namespace trevalo::providers {

void ToolCall::serialize(json::Writer& writer) const {
    json::write(writer, *this);
}

}  // namespace trevalo::providers
