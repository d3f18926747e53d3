/*
 * Parses multipart/form-data held wholly in memory. The boundary comes out of the content type
 * first; the body is then walked from delimiter to delimiter, and each part's header block is read
 * for its name, file name and content type. The same parameter splitter serves the content type
 * and the part's disposition header. The first malformed piece ends the parse with an error text,
 * and parts already read are discarded. Names and data are copied out, so the result does not
 * depend on the body afterwards.
 */
#include "fake_upstream/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace trevalo::fake_upstream {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Works on bytes; the unsigned char parameter keeps tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs but not line ends; text made of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

struct Parameter {
    std::string key;  // lower case
    std::string value;
};

// "type; key=value; key="quoted value"" -> the type and its parameters. Quoted values are taken
// literally up to the next quote: form encoders percent-encode quotes rather than escape them.
std::pair<std::string, std::vector<Parameter>> split_parameters(std::string_view header) {
    // Without a semicolon find gives npos, and min turns that into the full length, so the whole
    // header is the type.
    const auto semicolon = std::min(header.find(';'), header.size());
    std::string type = lower(trim(header.substr(0, semicolon)));
    std::vector<Parameter> parameters;
    auto rest = header.substr(semicolon);
    // At the top of each round rest starts with a ';', which every branch below restores or else
    // leaves rest empty.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        const auto equals = rest.find('=');
        const auto next = rest.find(';');
        // A parameter with no '=' before the next ';' is skipped. In "form-data; flag; name=a" the
        // '=' lies beyond the ';' that ends flag, so flag is dropped and name is still read.
        if (equals == std::string_view::npos || equals > next) {
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            continue;
        }
        Parameter p{lower(trim(rest.substr(0, equals))), {}};
        rest = rest.substr(equals + 1);
        const auto value_start = rest.find_first_not_of(" \t");
        rest =
            value_start == std::string_view::npos ? std::string_view{} : rest.substr(value_start);
        // Inside quotes a ';' is part of the value, so "a;b" stays whole. A missing closing quote
        // makes the value run to the end of the header.
        if (!rest.empty() && rest.front() == '"') {
            const auto close = rest.find('"', 1);
            const auto end = close == std::string_view::npos ? rest.size() : close;
            p.value = std::string(rest.substr(1, end - 1));
            rest = rest.substr(std::min(end + 1, rest.size()));
            // Anything between the closing quote and the next ';' is dropped.
            const auto after = rest.find(';');
            rest = after == std::string_view::npos ? std::string_view{} : rest.substr(after);
        } else {
            const auto end = std::min(rest.find(';'), rest.size());
            p.value = std::string(trim(rest.substr(0, end)));
            rest = rest.substr(end);
        }
        parameters.push_back(std::move(p));
    }
    return {std::move(type), std::move(parameters)};
}

// Expects the header lines without the blank line that ends them, so the last line has no CRLF;
// the min below covers that. Unknown headers are ignored, but a line without a colon is an error.
std::expected<void, std::string> read_part_headers(std::string_view block, FormPart& part) {
    bool has_disposition = false;
    while (!block.empty()) {
        const auto end = std::min(block.find(kCrlf), block.size());
        const auto line = block.substr(0, end);
        block.remove_prefix(std::min(end + kCrlf.size(), block.size()));
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("malformed part header");
        const auto name = lower(trim(line.substr(0, colon)));
        const auto value = trim(line.substr(colon + 1));
        if (name == "content-type") {
            part.content_type = std::string(value);
        } else if (name == "content-disposition") {
            auto [type, parameters] = split_parameters(value);
            if (type != "form-data") return std::unexpected("part disposition is not form-data");
            has_disposition = true;
            // When a key is repeated, its last value wins.
            for (auto& p : parameters) {
                if (p.key == "name") part.name = std::move(p.value);
                if (p.key == "filename") part.filename = std::move(p.value);
            }
        }
    }
    // A part with no headers at all also ends here, since its block is empty.
    if (!has_disposition || part.name.empty()) return std::unexpected("part without a name");
    return {};
}

}  // namespace

std::expected<std::string, std::string> multipart_boundary(std::string_view content_type) {
    auto [type, parameters] = split_parameters(content_type);
    if (type != "multipart/form-data") {
        return std::unexpected("content type is not multipart/form-data");
    }
    // The first boundary parameter decides. Its value keeps its case, because the splitter lowers
    // just the type and the keys.
    for (auto& p : parameters) {
        if (p.key != "boundary") continue;
        if (p.value.empty() || p.value.size() > 70) return std::unexpected("invalid boundary");
        return std::move(p.value);
    }
    return std::unexpected("content type has no boundary");
}

std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                                  std::string_view body) {
    auto boundary = multipart_boundary(content_type);
    if (!boundary) return std::unexpected(boundary.error());
    const std::string delimiter = "--" + *boundary;
    // The CRLF before a delimiter belongs to the delimiter, not to the data: data "a" CRLF
    // followed by the separator keeps its own CRLF and loses the second one.
    const std::string separator = std::string(kCrlf) + delimiter;

    std::size_t pos = 0;
    // The first delimiter may open the body with no CRLF before it; otherwise the text ahead of it
    // is skipped as a preamble.
    if (!body.starts_with(delimiter)) {
        pos = body.find(separator);
        if (pos == std::string_view::npos) return std::unexpected("body has no boundary delimiter");
        pos += kCrlf.size();
    }
    std::vector<FormPart> parts;
    // Each round starts with pos on the first dash of a delimiter.
    for (;;) {
        pos += delimiter.size();
        // Two more dashes mark the closing delimiter; whatever follows is ignored.
        if (body.substr(pos, 2) == "--") return parts;
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != kCrlf) return std::unexpected("malformed boundary line");
        pos += kCrlf.size();

        std::string_view headers;
        // A blank line straight after the delimiter means no headers. It is tested apart because
        // the search below needs a CRLF that ends a header line.
        if (body.substr(pos, 2) == kCrlf) {
            pos += kCrlf.size();
        } else {
            const auto end = body.find("\r\n\r\n", pos);
            if (end == std::string_view::npos) return std::unexpected("unterminated part headers");
            headers = body.substr(pos, end - pos);
            pos = end + 4;
        }
        const auto end = body.find(separator, pos);
        if (end == std::string_view::npos) return std::unexpected("unterminated part");

        FormPart part;
        if (auto ok = read_part_headers(headers, part); !ok) return std::unexpected(ok.error());
        part.data = std::string(body.substr(pos, end - pos));
        parts.push_back(std::move(part));
        // Steps over the CRLF alone, leaving pos on the dashes for the next round.
        pos = end + kCrlf.size();
    }
}

}  // namespace trevalo::fake_upstream
