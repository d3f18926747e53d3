/*
 * Splits a multipart/form-data body into parts as it arrives. MultipartParser is a state machine
 * over buffer_: next() runs the handler for the current state, which consumes input by advancing
 * pos_ and returns an event, asks for more or moves on to the next state. Multipart drives it,
 * reading a body chunk only when the parser answers NeedMore, and turns events into the results of
 * next_part and read_chunk. The usual path is Preamble, AfterDelimiter, Head and Content, then
 * back to AfterDelimiter until the closing delimiter leads to Done. A parse error leads to Failed,
 * which is final.
 */
#include "http/multipart.hpp"

#include <algorithm>

#include "http/charset.hpp"
#include "http/headers.hpp"
#include "http/media_type.hpp"
#include "text/ascii.hpp"

namespace trevalo::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// Transport padding allowed after a boundary, before its line break.
constexpr std::size_t kMaxPadding = 1024;

// The longest tail of `data` that is a proper prefix of `delimiter`: bytes
// that may turn out to begin the delimiter once more input arrives.
std::size_t partial_delimiter_tail(std::string_view data, std::string_view delimiter) noexcept {
    // Tries the longest candidate first. For data "abc\r\n-" and delimiter "\r\n--X" it starts at
    // 4 bytes, fails, and matches "\r\n-" at 3. A whole delimiter is never looked for here, as
    // callers search for that beforehand.
    const std::size_t longest = std::min(data.size(), delimiter.size() - 1);
    for (std::size_t k = longest; k > 0; --k) {
        if (data.substr(data.size() - k) == delimiter.substr(0, k)) return k;
    }
    return 0;
}

// Parameters of a Content-Disposition value: `form-data; name="a"; filename=b`.
// A quoted value ends at an unescaped quote; a backslash escapes only a quote
// or a backslash, so Windows paths keep theirs.
void read_disposition(std::string_view value, Part& part) {
    // Everything before the first semicolon, the disposition type, is skipped without being
    // checked.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && is_blank(value[i])) ++i;
        const std::size_t name_start = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
        const std::string_view name = text::trim(value.substr(name_start, i - name_start));
        // At a semicolon the loop goes round with i still on it, and the increment at the top
        // steps past it.
        if (i >= value.size() || value[i] == ';') continue;  // a parameter without a value
        ++i;                                                 // past '='
        while (i < value.size() && is_blank(value[i])) ++i;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size() &&
                    (value[i + 1] == '"' || value[i + 1] == '\\')) {
                    ++i;
                }
                param.push_back(value[i++]);
            }
            if (i < value.size()) ++i;  // past the closing quote
            // Text between the closing quote and the next semicolon is ignored; without another
            // semicolon i becomes npos and the loop ends.
            i = value.find(';', i);
        } else {
            const std::size_t end = value.find(';', i);
            // When no semicolon follows, end is npos and the length is cut to what remains of the
            // value.
            param = std::string(text::trim(value.substr(i, end - i)));
            i = end;
        }
        // A repeated parameter overwrites the earlier one, so the last wins, unlike in
        // MediaType::parameter.
        if (text::iequals(name, "name")) {
            part.name = std::move(param);
        } else if (text::iequals(name, "filename")) {
            part.filename = std::move(param);
        }
    }
}

}  // namespace

std::optional<std::string> Part::charset() const {
    if (!content_type) return std::nullopt;
    const auto media = parse_media_type(*content_type);
    if (!media) return std::nullopt;
    const auto charset = media->parameter("charset");
    if (!charset) return std::nullopt;
    // Copied because the view points into the local media, which is gone after the return.
    return std::string(*charset);
}

std::optional<std::string> multipart_boundary(const Headers& headers) {
    const auto value = headers.get("content-type");
    if (!value) return std::nullopt;
    const auto media = parse_media_type(*value);
    // Plain comparison is enough, since parse_media_type has already lower-cased both; the
    // boundary itself keeps its case.
    if (!media || media->type != "multipart" || media->subtype != "form-data") return std::nullopt;
    const auto boundary = media->parameter("boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return std::string(*boundary);
}

// Two forms are kept because a boundary at the very start of the body has no line break before it,
// while every later one does, and that line break belongs to the delimiter and not to the part's
// content.
MultipartParser::MultipartParser(std::string boundary)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

// Drops consumed bytes before appending, which invalidates earlier views from pending(). Events
// hold their own strings, so they stay usable across calls.
void MultipartParser::feed(std::string_view bytes) {
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

MultipartParser::Event MultipartParser::fail(std::string message) {
    state_ = State::Failed;
    error_ = std::move(message);
    // The rest of the input is of no use after an error; error_ is kept so that next() can repeat
    // it.
    buffer_.clear();
    pos_ = 0;
    return MultipartError{error_};
}

MultipartParser::Event MultipartParser::next() {
    switch (state_) {
        case State::Preamble:
            return preamble();
        case State::AfterDelimiter:
            return after_delimiter();
        case State::Head:
            return head();
        case State::Content:
            return content();
        case State::Done:
            return End{};
        case State::Failed:
            return MultipartError{error_};
    }
    return MultipartError{error_};
}

// Anything before the first boundary is a preamble and is skipped; the body
// usually starts right with the boundary, without a line break before it.
MultipartParser::Event MultipartParser::preamble() {
    const std::string_view data = pending();
    // The bare form counts only at the very start of the body. Once preamble bytes have been
    // dropped, pending() no longer begins there, and only the form with a line break is accepted.
    if (!skipped_preamble_) {
        if (data.starts_with(dash_boundary_)) {
            pos_ += dash_boundary_.size();
            state_ = State::AfterDelimiter;
            return next();
        }
        // The input so far, possibly none, may still grow into the first boundary, so nothing is
        // consumed yet.
        if (std::string_view(dash_boundary_).starts_with(data)) {
            if (finished_) return fail("incomplete multipart body: no boundary found");
            return NeedMore{};
        }
    }
    if (const auto found = data.find(delimiter_); found != std::string_view::npos) {
        pos_ += found + delimiter_.size();
        state_ = State::AfterDelimiter;
        return next();
    }
    if (finished_) return fail("incomplete multipart body: no boundary found");
    skipped_preamble_ = true;
    // Discards the preamble except a tail that may be the start of a delimiter split between two
    // chunks.
    pos_ += data.size() - partial_delimiter_tail(data, delimiter_);
    return NeedMore{};
}

MultipartParser::Event MultipartParser::after_delimiter() {
    const std::string_view data = pending();
    if (data.starts_with("--")) {
        // The close delimiter; whatever follows is an epilogue.
        state_ = State::Done;
        buffer_.clear();
        pos_ = 0;
        return End{};
    }
    auto need_more = [this]() -> Event {
        if (finished_) return fail("incomplete multipart body: boundary line not terminated");
        return NeedMore{};
    };
    // A single dash may be the first half of the closing "--", so it can't be judged yet.
    if (data.empty() || data == "-") return need_more();
    std::size_t i = 0;
    while (i < data.size() && is_blank(data[i])) ++i;
    // Checked before asking for more, so that endless blanks can't make the buffer grow without
    // limit.
    if (i > kMaxPadding) return fail("malformed multipart boundary line");
    const std::string_view rest = data.substr(i);
    if (rest.empty() || rest == "\r") return need_more();
    if (!rest.starts_with(kCrlf)) return fail("malformed multipart boundary line");
    // Steps past the padding and the two bytes of the line break, to the first header line or to
    // the blank line of a part without headers.
    pos_ += i + 2;
    state_ = State::Head;
    return next();
}

MultipartParser::Event MultipartParser::head() {
    const std::string_view data = pending();
    std::size_t head_end = std::string_view::npos;  // where the blank line starts
    // A line break right here is already the blank line: the part has no headers, and the search
    // below would miss that.
    if (data.starts_with(kCrlf)) {
        head_end = 0;
    } else if (const auto found = data.find("\r\n\r\n"); found != std::string_view::npos) {
        // Keeps the last header's own line break inside the head, so that each line in the loop
        // below ends with one. For "A: b\r\n\r\nhi" found is 4 and head_end 6; the final step of 8
        // bytes lands on "hi".
        head_end = found + 2;
    }
    if (head_end == std::string_view::npos) {
        // Limits how much is buffered while the blank line has not come; the check further down
        // covers a head that arrives oversized but complete.
        if (data.size() > kMaxHeadBytes) return fail("multipart part headers too large");
        if (finished_) return fail("incomplete multipart body: part headers not terminated");
        return NeedMore{};
    }
    if (head_end > kMaxHeadBytes) return fail("multipart part headers too large");

    Part part;
    std::string_view lines = data.substr(0, head_end);
    while (!lines.empty()) {
        const auto eol = lines.find(kCrlf);
        const std::string_view line = lines.substr(0, eol);
        // eol is always found, because lines is either empty or ends with a line break.
        lines.remove_prefix(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return fail("malformed multipart part header");
        }
        const std::string_view name = line.substr(0, colon);
        if (!text::is_token(name)) {
            return fail("malformed multipart part header");
        }
        const std::string_view value = text::trim(line.substr(colon + 1));
        part.headers.append(std::string(name), std::string(value));
    }
    if (const auto disposition = part.headers.get("content-disposition")) {
        read_disposition(*disposition, part);
    }
    if (const auto type = part.headers.get("content-type")) part.content_type = std::string(*type);
    // The two extra bytes are the blank line itself.
    pos_ += head_end + 2;
    state_ = State::Content;
    return part;
}

MultipartParser::Event MultipartParser::content() {
    const std::string_view data = pending();
    const auto found = data.find(delimiter_);
    // The delimiter is consumed only when it stands first. Content before it goes out as Data in
    // one call, and the next call finds it at 0 and reports PartEnd.
    if (found == 0) {
        pos_ += delimiter_.size();
        state_ = State::AfterDelimiter;
        return PartEnd{};
    }
    if (found != std::string_view::npos) {
        pos_ += found;
        return Data{std::string(data.substr(0, found))};
    }
    // Input has ended with no delimiter in sight, so the remaining bytes are not handed out as
    // content.
    if (finished_) return fail("incomplete multipart body: part not terminated");
    // Holds back a tail that may begin the delimiter; sent out now, it would become content and
    // the delimiter would be missed when its rest arrives.
    const std::size_t safe = data.size() - partial_delimiter_tail(data, delimiter_);
    if (safe == 0) return NeedMore{};
    pos_ += safe;
    return Data{std::string(data.substr(0, safe))};
}

std::expected<Multipart, Response> Multipart::from_request(Request& request, std::size_t limit) {
    auto boundary = multipart_boundary(request.headers);
    if (!boundary) {
        return std::unexpected(
            Response::text(400, "Invalid `boundary` for `multipart/form-data` request"));
    }
    return Multipart(request, std::move(*boundary), limit);
}

// Loops until the parser has something other than NeedMore. This ends because after finish() each
// state answers with an event or an error, never with NeedMore.
asio::awaitable<MultipartParser::Event> Multipart::next_event() {
    for (;;) {
        // A failed read or an exceeded limit is remembered here, outside the parser, and checked
        // first, so each later call gives the same error.
        if (failure_) co_return *failure_;
        auto event = parser_.next();
        if (!std::holds_alternative<MultipartParser::NeedMore>(event)) co_return event;
        auto chunk = co_await request_->body.read_chunk();
        if (!chunk) {
            failure_ = MultipartError{chunk.error().reason};
        } else if (chunk->empty()) {
            // An empty chunk marks the end of the body; the next round lets the parser decide
            // whether it was complete.
            parser_.finish();
        } else if (chunk->size() > limit_ - received_) {
            // received_ never exceeds limit_, so the subtraction can't wrap. A body of exactly
            // limit_ bytes passes, and a chunk that would go over is not fed at all.
            failure_ = MultipartError{"length limit exceeded"};
        } else {
            received_ += chunk->size();
            parser_.feed(*chunk);
        }
    }
}

asio::awaitable<std::expected<std::optional<Part>, MultipartError>> Multipart::next_part() {
    // Content the caller left unread must be consumed before the next head can be reached. It
    // still counts towards the limit, and an error in it is returned here.
    while (in_part_) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    }
    auto event = co_await next_event();
    if (auto* part = std::get_if<Part>(&event)) {
        in_part_ = true;
        // Kept for read_text, since the part itself is handed to the caller.
        charset_ = part->charset();
        co_return std::move(*part);
    }
    if (std::holds_alternative<MultipartParser::End>(event)) co_return std::nullopt;
    if (auto* error = std::get_if<MultipartError>(&event)) co_return std::unexpected(*error);
    co_return std::unexpected(MultipartError{"unexpected multipart event"});
}

asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> Multipart::read_chunk() {
    // Before the first next_part and after a part's end there is nothing to read, and the parser
    // is left alone so that the next head is not swallowed.
    if (!in_part_) co_return std::nullopt;
    auto event = co_await next_event();
    if (auto* data = std::get_if<MultipartParser::Data>(&event)) co_return std::move(data->bytes);
    if (std::holds_alternative<MultipartParser::PartEnd>(event)) {
        in_part_ = false;
        co_return std::nullopt;
    }
    // Leaving the part keeps a later next_part from draining it; that call gets the error from
    // next_event instead.
    in_part_ = false;
    if (auto* error = std::get_if<MultipartError>(&event)) co_return std::unexpected(*error);
    co_return std::unexpected(MultipartError{"unexpected multipart event"});
}

asio::awaitable<std::expected<std::string, MultipartError>> Multipart::read_bytes() {
    std::string bytes;
    for (;;) {
        auto chunk = co_await read_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        // An empty optional is the end of the part, distinct from an error, which has returned
        // above.
        if (!*chunk) break;
        bytes += **chunk;
    }
    co_return bytes;
}

asio::awaitable<std::expected<std::string, MultipartError>> Multipart::read_text() {
    const std::optional<std::string> charset = charset_;
    auto bytes = co_await read_bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Decoded only once all bytes are together, so a character split between chunks is not broken.
    co_return decode_text(*bytes, charset);
}

}  // namespace trevalo::http
