/*
 * Builds chains of error messages and renders them for the user. Each wrap() puts a new message in
 * front and moves the old one to the head of the causes, so the list runs from the outermost
 * reason to the innermost. The report relies on that order when it numbers the causes.
 */
#include "config/error.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace trevalo::config {
namespace {

// Appends `text`, indenting every line after the first by `indent` blanks, so that a cause that
// spans lines still reads as one entry of the list.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        if (start > 0) out.append(indent, ' ');
        // On the last line `end` is npos, and substr() cuts the oversized length to what is left.
        // With an indent of 4, "a\nb" becomes "a", a line break, four blanks and "b".
        out.append(text.substr(start, end - start));
        if (end == std::string_view::npos) return;
        out.push_back('\n');
        start = end + 1;
    }
}

}  // namespace

ContextError::ContextError(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

ContextError ContextError::from_system(std::error_code ec) {
    return ContextError(ec.message());
}

ContextError ContextError::wrap(std::string context) const& {
    // The copy is a temporary, so this calls the overload below, which may empty it; without the
    // copy the call would come back here forever.
    return ContextError(*this).wrap(std::move(context));
}

ContextError ContextError::wrap(std::string context) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    // The old message goes in before the old causes: message "B" with cause "C", wrapped in "A",
    // gives message "A" with causes "B", "C".
    causes.push_back(std::move(message_));
    for (auto& cause : causes_) causes.push_back(std::move(cause));
    return ContextError(std::move(context), std::move(causes));
}

std::string render_error_report(const ContextError& error) {
    std::string out = "Error: ";
    append_indented(out, error.message(), 0);
    const auto& causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes.front(), 4);
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                out += fmt::format("\n{:>5}: ", i);
                // Five columns for the number plus ": " make 7, so further lines of a cause start
                // under its first character.
                append_indented(out, causes[i], 7);
            }
        }
    }
    out.push_back('\n');
    return out;
}

}  // namespace trevalo::config
