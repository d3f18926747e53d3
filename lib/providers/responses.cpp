/*
 * Writes a streamed tool call fragment through the JSON layer.
 */
#include "providers/responses.hpp"

namespace trevalo::providers {

void ToolCallDelta::serialize(json::Writer& writer) const {
    json::write(writer, *this);
}

}  // namespace trevalo::providers
