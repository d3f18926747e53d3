/*
 * Turns a text into its double-quoted, escaped form, which `render_value` uses for `Quoted`
 * values.
 */
#include "diag/field.hpp"

#include "text/escape.hpp"

namespace trevalo::diag {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    text::append_quoted<text::kLogValueEscapes>(out, text);
    return out;
}

}  // namespace trevalo::diag
