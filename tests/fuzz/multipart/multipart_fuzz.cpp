// The multipart/form-data parser behind uploads. Its input arrives in pieces of any size, so the
// same body fed whole, split at a fuzz-chosen point, and one byte at a time must give the same
// parts, contents and outcome. Once the input has ended the parser must never ask for more (a
// reader would wait forever), and every part's text decodes by its charset.
//
// Input: two bytes choosing the split point, the boundary up to the first line feed (at most
// 200 bytes; "b" when empty or missing), then the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.hpp"
#include "http/charset.hpp"
#include "http/multipart.hpp"

namespace {

using trevalo::fuzz::check;
using trevalo::http::MultipartParser;

struct ParsedPart {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::optional<std::string> charset;
    std::string content;
    bool ended = false;

    bool operator==(const ParsedPart&) const = default;
};

struct Outcome {
    std::vector<ParsedPart> parts;
    bool complete = false;
    std::optional<std::string> error;

    bool operator==(const Outcome&) const = default;
};

// Takes events until the parser needs more input or stops. True when it stopped.
bool drain(MultipartParser& parser, Outcome& outcome, bool finished, std::size_t& budget) {
    for (;;) {
        check(budget-- > 0, "the parser makes progress");
        auto event = parser.next();
        if (std::holds_alternative<MultipartParser::NeedMore>(event)) {
            check(!finished, "a finished parser never asks for more input");
            return false;
        }
        if (auto* part = std::get_if<trevalo::http::Part>(&event)) {
            check(outcome.parts.empty() || outcome.parts.back().ended,
                  "a part starts only after the previous one ended");
            ParsedPart parsed;
            for (const auto& [name, value] : part->headers.fields()) {
                parsed.headers.emplace_back(name, value);
            }
            parsed.name = part->name;
            parsed.filename = part->filename;
            parsed.content_type = part->content_type;
            parsed.charset = part->charset();
            outcome.parts.push_back(std::move(parsed));
        } else if (auto* data = std::get_if<MultipartParser::Data>(&event)) {
            check(!outcome.parts.empty() && !outcome.parts.back().ended,
                  "content belongs to an open part");
            check(!data->bytes.empty(), "a piece of content is never empty");
            outcome.parts.back().content += data->bytes;
        } else if (std::holds_alternative<MultipartParser::PartEnd>(event)) {
            check(!outcome.parts.empty() && !outcome.parts.back().ended, "only an open part ends");
            outcome.parts.back().ended = true;
        } else if (std::holds_alternative<MultipartParser::End>(event)) {
            check(outcome.parts.empty() || outcome.parts.back().ended,
                  "the form ends after its last part");
            outcome.complete = true;
            check(std::holds_alternative<MultipartParser::End>(parser.next()), "the end repeats");
            return true;
        } else {
            const auto& error = std::get<trevalo::http::MultipartError>(event);
            check(!error.message.empty(), "an error has a message");
            outcome.error = error.message;
            const auto again = parser.next();
            check(std::holds_alternative<trevalo::http::MultipartError>(again) &&
                      std::get<trevalo::http::MultipartError>(again).message == error.message,
                  "an error repeats");
            return true;
        }
    }
}

Outcome run(const std::string& boundary, std::string_view body,
            const std::vector<std::size_t>& cuts) {
    MultipartParser parser(boundary);
    Outcome outcome;
    std::size_t budget = 4 * body.size() + 64;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        parser.feed(body.substr(from, cut - from));
        from = cut;
        if (drain(parser, outcome, false, budget)) return outcome;
    }
    parser.feed(body.substr(from));
    if (drain(parser, outcome, false, budget)) return outcome;
    parser.finish();
    drain(parser, outcome, true, budget);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t choice = static_cast<std::size_t>(data[0]) << 8 | data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string boundary = "b";
    if (const auto eol = rest.find('\n'); eol != std::string_view::npos && eol <= 200) {
        if (eol > 0) boundary = std::string(rest.substr(0, eol));
        rest.remove_prefix(eol + 1);
    }

    const Outcome whole = run(boundary, rest, {});
    check(whole.complete != whole.error.has_value(), "a body ends complete or in an error");
    for (const auto& part : whole.parts) {
        const std::string text = trevalo::http::decode_text(part.content, part.charset);
        static_cast<void>(text);
    }

    const Outcome split = run(boundary, rest, {choice % (rest.size() + 1)});
    check(split == whole, "a split body gives the same parts as the whole body");

    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < rest.size(); ++i) every_byte.push_back(i);
    const Outcome bytewise = run(boundary, rest, every_byte);
    check(bytewise == whole, "a body fed byte by byte gives the same parts");
    return 0;
}
