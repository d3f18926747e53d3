// Writing the models file. Every text is double-quoted, so no string can read back as a number,
// a boolean or null; numbers are written so that they read back to the same value.

#include "registry/loader.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace trevalo::registry {
namespace {

// Longest quoted model id written as an implicit key; the YAML limit is 1024, kept well clear.
constexpr std::size_t kMaxImplicitKey = 1000;

std::optional<std::string> quote(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls, U+0085 (a line break to YAML) among them.
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA8") {
            out += "\\u2028";
            i += 2;
        } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x80\xA9") {
            out += "\\u2029";
            i += 2;
        } else if (c == 0xEF &&
                   (text.substr(i, 3) == "\xEF\xBB\xBF" || text.substr(i, 3) == "\xEF\xBF\xBE" ||
                    text.substr(i, 3) == "\xEF\xBF\xBF")) {
            // The byte-order mark and the two non-characters are not printable YAML.
            const auto third = static_cast<unsigned char>(text[i + 2]);
            out += text[i + 1] == '\xBB' ? "\\uFEFF" : (third == 0xBE ? "\\uFFFE" : "\\uFFFF");
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// The quoted text, or "{what} is not valid UTF-8".
std::expected<std::string, std::string> quoted(std::string_view text, std::string_view what) {
    auto q = quote(text);
    if (!q) return std::unexpected(fmt::format("{} is not valid UTF-8", what));
    return std::move(*q);
}

// The shortest text that reads back as the same double, always with a decimal point; very large
// and very small magnitudes with an exponent.
std::string format_float(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    const double magnitude = std::fabs(value);
    const bool scientific = magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16);
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, end);
    const auto exponent = text.find('e');
    const auto mantissa = text.substr(0, exponent);
    if (mantissa.find('.') == std::string::npos) {
        text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
}

// One entry of the `models` mapping; `id_text` is the model id already quoted.
std::expected<void, std::string> emit_model(const std::string& id_text, const ModelConfig& model,
                                            std::string& out) {
    const auto name = quoted(model.display_name, fmt::format("display_name of {}", id_text));
    if (!name) return std::unexpected(name.error());
    // A YAML reader takes an implicit key of at most 1024 characters; a longer id is written as
    // an explicit key ("? id" and ":" on lines of their own), which has no limit.
    if (id_text.size() > kMaxImplicitKey) {
        out += fmt::format("  ? {}\n  :\n", id_text);
    } else {
        out += fmt::format("  {}:\n", id_text);
    }
    out += fmt::format("    display_name: {}\n    tier: {}\n", *name, to_string(model.tier));
    if (model.capabilities.empty()) {
        out += "    capabilities: []\n";
    } else {
        out += "    capabilities:\n";
        for (const auto& capability : model.capabilities) {
            const auto text = quoted(capability, fmt::format("a capability of {}", id_text));
            if (!text) return std::unexpected(text.error());
            out += fmt::format("      - {}\n", *text);
        }
    }
    out += fmt::format("    context_window: {}\n", model.context_window);
    if (model.backends.empty()) {
        out += "    backends: []\n";
        return {};
    }
    out += "    backends:\n";
    for (const auto& backend : model.backends) {
        const auto provider = quoted(backend.provider, fmt::format("a provider of {}", id_text));
        const auto model_id = quoted(backend.model_id, fmt::format("a model_id of {}", id_text));
        if (!provider) return std::unexpected(provider.error());
        if (!model_id) return std::unexpected(model_id.error());
        out += fmt::format(
            "      - provider: {}\n        model_id: {}\n        priority: {}\n"
            "        input_cost: {}\n        output_cost: {}\n",
            *provider, *model_id, backend.priority, format_float(backend.input_cost),
            format_float(backend.output_cost));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> emit_models_yaml(const ModelMap& models) {
    if (models.empty()) return "models: {}\n";
    std::string out = "models:\n";
    for (const auto& [id, model] : models) {
        const auto id_text = quoted(id, "a model id");
        if (!id_text) return std::unexpected(id_text.error());
        if (auto emitted = emit_model(*id_text, model, out); !emitted) {
            return std::unexpected(std::move(emitted.error()));
        }
    }
    return out;
}

}  // namespace trevalo::registry
