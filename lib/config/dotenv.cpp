/*
 * Reads .env text into name and value entries, merges those into an environment, finds the nearest
 * .env file and formats a value for writing back. The parser walks one cursor over the text line
 * by line and stops at the first malformed entry, handing back the entries read before it along
 * with the error. The merge reads a file, parses it and then sets the variables that are still
 * missing. Parsing itself never touches the environment, and values are taken literally, with no
 * expansion of "$".
 */
#include "config/dotenv.hpp"

#include "config/files.hpp"
#include "config/text.hpp"
#include "text/escape.hpp"

#include <utility>

namespace trevalo::config {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

class Parser {
  public:
    // A UTF-8 byte order mark at the very start is skipped; otherwise its bytes would make the
    // first variable name unreadable.
    explicit Parser(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    // Consumes the parser, since the result is moved out. The loop ends because parse_line()
    // either fails or moves past at least one character.
    DotenvParse run() && {
        while (!at_end()) {
            // A quoted value can span lines, so the error names the line where the entry began,
            // not the one the cursor reached.
            entry_line_ = line_;
            if (auto error = parse_line()) {
                result_.error = DotenvError{entry_line_, std::move(*error)};
                break;
            }
        }
        return std::move(result_);
    }

  private:
    using Failure = std::optional<std::string>;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // A line ending at the cursor: "\n", "\r\n", or a "\r" that ends the text.
    bool at_line_end() const {
        if (at_end() || peek() == '\n') return true;
        return peek() == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n');
    }

    void consume_line_end() {
        if (!at_end() && peek() == '\r') ++pos_;
        if (!at_end() && peek() == '\n') {
            ++pos_;
            ++line_;
        }
    }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    void skip_to_line_end() {
        while (!at_line_end()) ++pos_;
    }

    Failure parse_line() {
        skip_blanks();
        if (at_line_end()) {
            consume_line_end();
            return std::nullopt;
        }
        if (peek() == '#') {
            skip_to_line_end();
            consume_line_end();
            return std::nullopt;
        }
        // "export" is a prefix only when a blank follows, so "export A=1" sets A while "export=1"
        // sets a variable called export.
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
            is_blank(text_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        const std::size_t name_start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        std::string name(text_.substr(name_start, pos_ - name_start));
        if (name.empty()) return "expected a variable name";
        skip_blanks();
        if (at_end() || peek() != '=') return "expected \"=\" after the variable name";
        ++pos_;
        skip_blanks();

        std::string value;
        Failure failure;
        if (!at_end() && peek() == '\'') {
            failure = parse_single_quoted(value);
        } else if (!at_end() && peek() == '"') {
            failure = parse_double_quoted(value);
        } else {
            failure = parse_unquoted(value);
        }
        if (failure) return failure;
        // NUL is valid UTF-8, so the next check would let it through.
        if (value.find('\0') != std::string::npos) return "a value holds a NUL byte";
        if (!is_valid_utf8(value)) return "a value is not UTF-8 text";
        consume_line_end();
        result_.entries.push_back({std::move(name), std::move(value)});
        return std::nullopt;
    }

    Failure parse_unquoted(std::string& value) {
        const std::size_t start = pos_;
        while (!at_line_end()) {
            // A "#" starts a comment only after a blank: "a#b" stays whole, "a #b" gives "a", and
            // "A= # x" gives an empty value. Looking back one character is in bounds because the
            // "=" has already been passed.
            if (peek() == '#' && is_blank(text_[pos_ - 1])) break;
            ++pos_;
        }
        std::string_view raw = text_.substr(start, pos_ - start);
        while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
        value.assign(raw);
        skip_to_line_end();
        return std::nullopt;
    }

    // There are no escapes here: a backslash is kept as it is, and the next single quote ends the
    // value.
    Failure parse_single_quoted(std::string& value) {
        ++pos_;
        for (;;) {
            if (at_end()) return "unterminated single-quoted value";
            const char c = peek();
            if (c == '\'') {
                ++pos_;
                return after_quoted_value();
            }
            take_quoted_char(value);
        }
    }

    Failure parse_double_quoted(std::string& value) {
        ++pos_;
        for (;;) {
            if (at_end()) return "unterminated double-quoted value";
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return after_quoted_value();
            }
            if (c != '\\') {
                take_quoted_char(value);
                continue;
            }
            // A backslash as the last character has nothing to escape, and the closing quote is
            // missing too.
            if (pos_ + 1 >= text_.size()) return "unterminated double-quoted value";
            const char escaped = text_[pos_ + 1];
            switch (escaped) {
                case '\\':
                case '"':
                case '\'':
                case '$':
                    value.push_back(escaped);
                    break;
                case 'n':
                    value.push_back('\n');
                    break;
                case 'r':
                    value.push_back('\r');
                    break;
                case 't':
                    value.push_back('\t');
                    break;
                default:
                    return "unknown escape sequence in a double-quoted value";
            }
            pos_ += 2;
        }
    }

    // One character inside quotes; a line ending inside a value is kept as a single "\n".
    void take_quoted_char(std::string& value) {
        // Steps over the "\r" of a "\r\n" so that the "\n" is what gets stored and counted; a lone
        // "\r" is stored unchanged.
        if (peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        if (peek() == '\n') ++line_;
        value.push_back(peek());
        ++pos_;
    }

    // Allows blanks and a comment after the closing quote, even one directly against it, and
    // leaves the cursor on the line end for parse_line() to consume.
    Failure after_quoted_value() {
        skip_blanks();
        if (!at_end() && peek() == '#') skip_to_line_end();
        if (!at_line_end()) return "unexpected characters after a quoted value";
        return std::nullopt;
    }

    // Borrowed, so the text must outlive the parser; the entries own their strings.
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t entry_line_ = 1;
    DotenvParse result_;
};

bool needs_quotes(std::string_view value) {
    for (const char c : value) {
        // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and
        // would count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ' ' || c == '"' || c == '\'' || c == '#' || c == '\\') {
            return true;
        }
    }
    return false;
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
    return Parser(text).run();
}

std::optional<std::string> format_dotenv_value(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return std::nullopt;
    // An empty value needs no quotes, since nothing after the "=" reads back as empty.
    if (!needs_quotes(value)) return std::string(value);
    std::string out;
    text::append_quoted<text::kDotenvEscapes>(out, value);
    return out;
}

std::expected<void, std::string> merge_dotenv_file(Environment& env,
                                                   const std::filesystem::path& file) {
    const auto text = read_file(file);
    if (!text) return std::unexpected(file.string() + ": " + text.error().message());
    auto parsed = parse_dotenv(*text);
    // Entries before a malformed line are set even though the call then returns an error, so a
    // failed merge can still have changed the environment.
    for (auto& entry : parsed.entries) {
        const auto current = env.get(entry.name);
        // A current value that is not UTF-8 is replaced, in line with the configuration reader,
        // which treats such a variable as unset.
        if (!current || !is_valid_utf8(*current)) env.set(entry.name, entry.value);
    }
    if (parsed.error) {
        return std::unexpected(file.string() + " line " + std::to_string(parsed.error->line) +
                               ": " + parsed.error->reason);
    }
    return {};
}

// Checks the start directory and then each parent. A directory named ".env" or a failed lookup
// counts as no match, and the search moves up. From "/a/b" it tries "/a/b", "/a" and "/"; a
// relative start ends at the empty path, which is the working directory.
std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start) {
    for (auto dir = start;; dir = dir.parent_path()) {
        auto candidate = dir / ".env";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        if (!dir.has_relative_path()) {
            return std::nullopt;  // the root was the last directory to look at
        }
    }
}

}  // namespace trevalo::config
