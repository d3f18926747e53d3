// The models-file reader (YAML). Besides not crashing or throwing: a catalogue read from a UTF-8
// file is written by the writer in a form that reads back the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "registry/loader.hpp"
#include "text/utf8.hpp"

namespace {

// NaN costs are never equal to themselves; such a catalogue is compared by its text only.
bool has_nan(const trevalo::registry::ModelsConfig& config) {
    for (const auto& [id, model] : config.models) {
        for (const auto& backend : model.backends) {
            if (std::isnan(backend.input_cost) || std::isnan(backend.output_cost)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using trevalo::fuzz::check;
    namespace registry = trevalo::registry;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = registry::parse_models_yaml(input);
    if (!parsed) {
        check(!parsed.error().empty(), "a refusal has a message");
        return 0;
    }
    // Loading refuses a file that is not UTF-8 before parsing it; only what loads must save.
    if (!trevalo::text::is_valid_utf8(input)) return 0;

    const auto text = registry::emit_models_yaml(parsed->models);
    check(text.has_value(), "a catalogue read from a file can be written",
          text ? std::string() : text.error());
    const auto again = registry::parse_models_yaml(*text);
    check(again.has_value(), "a written catalogue reads back",
          again ? *text : again.error() + " in\n" + *text);
    if (!has_nan(*parsed)) {
        check(*again == *parsed, "a written catalogue reads back the same", *text);
    }
    const auto text_again = registry::emit_models_yaml(again->models);
    check(text_again.has_value() && *text_again == *text, "writing is stable", *text);
    return 0;
}
