/*
 * Parses Content-Type values and checks whether a header value is plain text. parse_media_type
 * drives a Scanner, a forward-only cursor over the input, and gives up without a result at the
 * first thing out of place. The lookups on a parsed MediaType return views into its own strings,
 * so it must stay alive and unchanged while they are in use.
 */
#include "http/media_type.hpp"

#include <algorithm>

#include "http/headers.hpp"
#include "text/ascii.hpp"

namespace trevalo::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // Valid only while at_end() is false; the other methods check that first.
    char peek() const noexcept { return text_[pos_]; }
    void skip_blanks() noexcept {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    bool consume(char c) noexcept {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }
    // Comes back empty, without moving, when the next character is not a token character;
    // parse_media_type refuses that for the type, subtype, names and unquoted values.
    std::string_view token() noexcept {
        const auto start = pos_;
        while (!at_end() && text::is_token_char(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // A quoted-string after its opening quote; nothing when unterminated.
    std::optional<std::string> quoted_rest() {
        std::string value;
        while (!at_end()) {
            char c = text_[pos_++];
            if (c == '"') return value;
            // A backslash makes whatever character follows literal, so an escaped quote is added
            // to the value instead of ending it.
            if (c == '\\') {
                if (at_end()) return std::nullopt;
                c = text_[pos_++];
            }
            value.push_back(c);
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> MediaType::parameter(std::string_view name) const noexcept {
    // With duplicate parameters the first one wins.
    for (const auto& [key, value] : parameters) {
        if (text::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> MediaType::suffix() const noexcept {
    // The last plus counts: "a+b+json" gives "json", and "svg+" gives an empty suffix rather than
    // none.
    const auto plus = subtype.rfind('+');
    if (plus == std::string::npos) return std::nullopt;
    return std::string_view(subtype).substr(plus + 1);
}

std::optional<MediaType> parse_media_type(std::string_view text) {
    Scanner in(text);
    in.skip_blanks();
    MediaType media;
    const auto type = in.token();
    if (type.empty() || !in.consume('/')) return std::nullopt;
    const auto subtype = in.token();
    if (subtype.empty()) return std::nullopt;
    media.type = lower(type);
    media.subtype = lower(subtype);
    in.skip_blanks();
    while (!in.at_end()) {
        // After the subtype and after each parameter only a semicolon may follow, so "text/plain
        // x" is refused.
        if (!in.consume(';')) return std::nullopt;
        in.skip_blanks();
        if (in.at_end()) break;  // a trailing ";" is tolerated
        const auto name = in.token();
        if (name.empty() || !in.consume('=')) return std::nullopt;
        std::string value;
        if (in.consume('"')) {
            auto quoted = in.quoted_rest();
            if (!quoted) return std::nullopt;
            value = std::move(*quoted);
        } else {
            value = std::string(in.token());
            // An unquoted value must not be empty, while a quoted empty one passes through the
            // branch above.
            if (value.empty()) return std::nullopt;
        }
        media.parameters.emplace_back(lower(name), std::move(value));
        in.skip_blanks();
    }
    return media;
}

bool is_visible_ascii(std::string_view value) noexcept {
    // An empty value passes; DEL, bytes from 0x80 up and control characters other than tab do not.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
    });
}

}  // namespace trevalo::http
