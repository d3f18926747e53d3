#pragma once

#include <yaml-cpp/yaml.h>

#include <expected>
#include <string>
#include <string_view>

namespace trevalo::registry {

// The root node of the one YAML document `text` must hold; else "the file holds no YAML
// document", "the file holds more than one YAML document (the second at line {l} column {c})"
// or, for a stream yaml-cpp cannot get past, "unexpected character at line {l} column {c}".
// Malformed YAML throws YAML::Exception, as yaml-cpp does.
std::expected<YAML::Node, std::string> load_single_document(std::string_view text);

}  // namespace trevalo::registry
