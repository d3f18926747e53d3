/*
 * Tests form reading at two levels: a parser that is fed pieces and asked for events, and a
 * `Multipart` reader that takes parts from a request body under a size limit. `parse` gathers the
 * parser's events into `Parsed` values or an error text, while `read_form` acts as a handler and
 * records what it saw as strings. Much of the work is repeating one body with different cuts,
 * because where a piece ends must not change the result. Content belongs to the part announced
 * last, so the order of events matters throughout.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "run.hpp"

namespace trevalo::http {
namespace {

using namespace std::string_literals;
using testing::run;

// The optionals keep a missing parameter apart from an empty one: `filename=""` gives an empty
// string, no filename gives null.
struct Parsed {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;

    // Lets whole vectors and variants of parts be compared in one step, as the split test does.
    friend bool operator==(const Parsed&, const Parsed&) = default;
};

// GoogleTest uses this to print parts in failure messages. A missing value shows as `-`, while an
// empty one shows as nothing.
std::ostream& operator<<(std::ostream& out, const Parsed& part) {
    return out << "{name=" << part.name.value_or("-") << " filename=" << part.filename.value_or("-")
               << " type=" << part.content_type.value_or("-") << " data=" << part.data << "}";
}

// The parts of `body`, fed to the parser in the given pieces, or the error.
std::variant<std::vector<Parsed>, std::string> parse(const std::string& boundary,
                                                     const std::vector<std::string_view>& pieces) {
    MultipartParser parser(boundary);
    std::vector<Parsed> parts;
    std::size_t next_piece = 0;
    // The cap turns a parser that keeps asking for input after `finish` into a failed test instead
    // of an endless loop.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        auto event = parser.next();
        if (std::holds_alternative<MultipartParser::NeedMore>(event)) {
            // Input goes in only on request, one piece at a time. Once the pieces are used up,
            // `finish` tells the parser that no more will come, so an incomplete body can end in
            // an error.
            if (next_piece < pieces.size()) {
                parser.feed(pieces[next_piece++]);
            } else {
                parser.finish();
            }
        } else if (auto* part = std::get_if<Part>(&event)) {
            // Starts with empty data, which stays empty if no Data event follows, as for a part
            // without content.
            parts.push_back({part->name, part->filename, part->content_type, ""});
        } else if (auto* data = std::get_if<MultipartParser::Data>(&event)) {
            // An empty slice is treated as a failure, and so is data before the first part, where
            // `parts.back()` would be undefined. Valid slices are appended, since content may
            // arrive in several events.
            if (parts.empty() || data->bytes.empty()) return "data outside a part or empty";
            parts.back().data += data->bytes;
        } else if (std::holds_alternative<MultipartParser::PartEnd>(event)) {
            continue;
        } else if (std::holds_alternative<MultipartParser::End>(event)) {
            return parts;
        } else {
            // The error is the alternative left over here; `std::get` would throw for anything
            // else.
            return std::get<MultipartError>(event).message;
        }
    }
    return "parser did not finish";
}

std::variant<std::vector<Parsed>, std::string> parse_whole(const std::string& boundary,
                                                           const std::string& body) {
    // The piece is a view into `body`, which outlives the call.
    return parse(boundary, {body});
}

// The file content holds near misses of the delimiter `\r\n--XyZ`, namely `\r\n--X` followed by CR
// and `\r\n--XyQ`, which must come through as data. It also holds a NUL, so the `s` suffix is
// needed to keep the text after it.
const std::string kForm =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n"
    "\r\n"
    "whisper-1\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n--X\r\n--XyQ\0\r\rdata\r\n"
    "--XyZ--\r\n"s;

struct WellFormed {
    std::string name;
    std::string body;
    std::vector<Parsed> parts;
};

// Text before the first boundary and after the last is dropped, and header and parameter names
// match in either case. In a quoted value `\"` becomes a quote, but the backslashes in `C:\dir`
// stay. In the last case `--XyZ` directly after the blank line is content: inside a part a
// delimiter needs its own CRLF, and the one that ends the headers does not count.
std::vector<WellFormed> well_formed() {
    return {
        {"two parts, content with near-delimiters",
         kForm,
         {{"model", std::nullopt, std::nullopt, "whisper-1"},
          {"file", "a.wav", "audio/wav", "RIFF\r\n--X\r\n--XyQ\0\r\rdata"s}}},
        {"no parts", "--XyZ--", {}},
        {"preamble, padding, epilogue",
         "This is a preamble\r\n--XyZ \t\r\ncontent-disposition: form-data; name=a\r\n\r\n1\r\n"
         "--XyZ--\r\nepilogue --XyZ\r\n",
         {{"a", std::nullopt, std::nullopt, "1"}}},
        {"empty content and a part without headers",
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n"
         "--XyZ\r\n\r\nanonymous\r\n--XyZ--",
         {{"file", "", std::nullopt, ""}, {std::nullopt, std::nullopt, std::nullopt, "anonymous"}}},
        {"quoted parameters",
         "--XyZ\r\nContent-Disposition: form-data; filename=\"C:\\dir\\say \\\"hi\\\".mp3\"; "
         "NAME=\"a;b\"\r\n\r\nx\r\n--XyZ--",
         {{"a;b", "C:\\dir\\say \"hi\".mp3", std::nullopt, "x"}}},
        {"content that looks like a boundary line",
         "--XyZ\r\nContent-Disposition: form-data; name=t\r\n\r\n--XyZ\r\n-XyZ--\r\n--XyZ--",
         {{"t", std::nullopt, std::nullopt, "--XyZ\r\n-XyZ--"}}},
    };
}

TEST(MultipartParserTest, WellFormedBodiesAtEverySplit) {
    for (const auto& c : well_formed()) {
        SCOPED_TRACE(c.name);
        const auto whole = parse_whole("XyZ", c.body);
        // The streamed message is evaluated only on failure, when the variant does hold the
        // string.
        ASSERT_TRUE(std::holds_alternative<std::vector<Parsed>>(whole))
            << std::get<std::string>(whole);
        EXPECT_EQ(std::get<std::vector<Parsed>>(whole), c.parts);

        const std::string_view body = c.body;
        // Runs from 0 to `size()` inclusive, so the first or the second piece is empty at the ends
        // and each delimiter, header and escape is cut at every position.
        for (std::size_t at = 0; at <= body.size(); ++at) {
            const auto split = parse("XyZ", {body.substr(0, at), body.substr(at)});
            ASSERT_EQ(split, whole) << "split at " << at;
        }
        std::vector<std::string_view> bytes;
        // Single bytes make the parser carry a half-read delimiter or header over many feeds,
        // which one cut cannot do.
        for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
        EXPECT_EQ(parse("XyZ", bytes), whole) << "byte by byte";
    }
}

TEST(MultipartParserTest, MalformedBodiesEndInAnError) {
    // A valid opening, so the cases built on it fail because of how the body ends.
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    struct Case {
        std::string name;
        std::string body;
    };
    // The groups are a missing final delimiter, bad boundary lines, bad headers and excess size.
    // In `huge head` the value alone fills `kMaxHeadBytes`, so the name before it pushes the head
    // over. Only the fact of an error is checked, as its message may depend on the cut.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"no boundary", "hello world"},
        {"only a partial boundary", "--Xy"},
        {"part never closed", head + "abc"},
        {"part closed without final delimiter", head + "abc\r\n--XyZ"},
        {"junk after boundary", "--XyZjunk\r\n\r\nx\r\n--XyZ--"},
        {"boundary line cut", "--XyZ \r"},
        {"header without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--"},
        {"header with empty name", "--XyZ\r\n: x\r\n\r\nx\r\n--XyZ--"},
        {"folded header", "--XyZ\r\nA: b\r\n c\r\n\r\nx\r\n--XyZ--"},
        {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
        {"huge head", "--XyZ\r\nX: " + std::string(MultipartParser::kMaxHeadBytes, 'a') +
                          "\r\n\r\nx\r\n--XyZ--"},
        {"huge padding", "--XyZ" + std::string(2000, ' ') + "\r\n\r\nx\r\n--XyZ--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = parse_whole("XyZ", c.body);
        ASSERT_TRUE(std::holds_alternative<std::string>(whole));
        const std::string_view body = c.body;
        // Bodies under 64 bytes are cut at every position. Longer ones take bigger steps to keep
        // the test quick: 640 bytes give a step of 11 and 59 cuts.
        for (std::size_t at = 0; at <= body.size(); at += 1 + body.size() / 64) {
            EXPECT_TRUE(std::holds_alternative<std::string>(
                parse("XyZ", {body.substr(0, at), body.substr(at)})))
                << "split at " << at;
        }
    }
}

TEST(MultipartParserTest, HoldsBackOnlyAPossibleDelimiter) {
    MultipartParser parser("XyZ");
    // The blank line straight after the boundary line opens a part without headers. The last five
    // bytes, `\r\n--X`, could begin `\r\n--XyZ`, so they must be held back, while the ten digits
    // can be given out at once.
    parser.feed("--XyZ\r\n\r\n0123456789\r\n--X");
    ASSERT_TRUE(std::holds_alternative<Part>(parser.next()));
    const auto data = parser.next();
    ASSERT_TRUE(std::holds_alternative<MultipartParser::Data>(data));
    EXPECT_EQ(std::get<MultipartParser::Data>(data).bytes, "0123456789");
    // The held bytes are not released as data until more input shows what they are.
    EXPECT_TRUE(std::holds_alternative<MultipartParser::NeedMore>(parser.next()));
}

TEST(MultipartTest, BoundaryComesFromAFormDataContentType) {
    struct Case {
        std::optional<std::string> content_type;
        std::optional<std::string> boundary;
    };
    // A quoted boundary may hold blanks and colons. An absent and an empty boundary both give
    // null, and so does a valid one under another multipart type.
    for (const auto& c : std::vector<Case>{
             {"multipart/form-data; boundary=abc", "abc"},
             {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
             {std::nullopt, std::nullopt},
             {"multipart/form-data", std::nullopt},
             {"multipart/form-data; boundary=", std::nullopt},
             {"multipart/form-data; boundary=\"\"", std::nullopt},
             {"multipart/mixed; boundary=abc", std::nullopt},
             {"application/x-www-form-urlencoded", std::nullopt},
         }) {
        Headers headers;
        if (c.content_type) headers.append("Content-Type", *c.content_type);
        EXPECT_EQ(multipart_boundary(headers), c.boundary) << c.content_type.value_or("(none)");

        Request request = Request::make("POST", "/v1/audio/transcriptions");
        request.headers = headers;
        // The reader must agree with `multipart_boundary`: it exists exactly when a boundary was
        // found, and otherwise its error is a complete 400 response.
        auto reader = Multipart::from_request(request);
        EXPECT_EQ(reader.has_value(), c.boundary.has_value());
        if (!reader) {
            EXPECT_EQ(reader.error().status, 400);
            EXPECT_EQ(reader.error().bytes(),
                      "Invalid `boundary` for `multipart/form-data` request");
            EXPECT_EQ(reader.error().headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
}

// The header fixes the boundary as `XyZ`, so the chunks passed in must use it.
Request form_request(std::vector<std::string> chunks) {
    Request request = Request::make("POST", "/v1/audio/transcriptions");
    request.headers.append("Content-Type", "multipart/form-data; boundary=XyZ");
    request.body = RequestBody::from_chunks(std::move(chunks));
    return request;
}

// The fields a handler would read: text fields decoded, `file` as bytes,
// other parts skipped unread; stops at the first error.
asio::awaitable<std::vector<std::string>> read_form(Request& request, std::size_t limit) {
    std::vector<std::string> seen;
    auto form = Multipart::from_request(request, limit);
    // A refused reader looks like a form without parts here, so callers should pass requests that
    // carry a valid boundary.
    if (!form) co_return seen;
    for (;;) {
        auto part = co_await form->next_part();
        // The result has two layers: the outer one holds an error, and the inner one is empty at
        // the end of the form.
        if (!part) {
            seen.push_back("error: " + part.error().message);
            co_return seen;
        }
        if (!*part) co_return seen;
        const std::string name = (*part)->name.value_or("");
        // Moves on without reading, so the following `next_part` call has to get past the unread
        // content itself.
        if (name == "skipped") continue;
        // Two awaits in one conditional expression trip g++ 12: keep them apart.
        std::expected<std::string, MultipartError> value;
        if (name == "file") {
            value = co_await form->read_bytes();
        } else {
            value = co_await form->read_text();
        }
        // A failed read does not end the loop. The next `next_part` call reports its own error and
        // returns, which is why the tests below expect two error lines.
        if (!value) {
            seen.push_back(name + " error: " + value.error().message);
            continue;
        }
        seen.push_back(name + "=" + *value);
    }
}

TEST(MultipartTest, ReadsFieldsSkipsUnreadPartsAndDecodesCharsets) {
    // The charset decides how text is decoded: Latin-1 is converted, while a missing or unknown
    // one means UTF-8 with a replacement for the stray `FF`. The file holds `FF FE`, which text
    // decoding would take for a byte order mark, so it shows that `read_bytes` leaves content
    // alone.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\n" +
        std::string(5000, 's') +
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"latin\"\r\n"
        "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xE9\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"utf8\"\r\n\r\ncaf\xC3\xA9 \xFF\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"unknown\"\r\n"
        "Content-Type: text/plain; charset=klingon\r\n\r\n\xC3\xA9\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n\r\n"
        "\xFF\xFE\r\n--XyZ--\r\n";
    std::vector<std::string> chunks;
    // Chunks of seven bytes spread the 5000 skipped bytes, the headers and the delimiters over
    // many reads.
    for (std::size_t at = 0; at < body.size(); at += 7) chunks.push_back(body.substr(at, 7));
    Request request = form_request(std::move(chunks));
    EXPECT_EQ(run(read_form(request, kBodyLimit)),
              (std::vector<std::string>{"latin=caf\xC3\xA9", "utf8=caf\xC3\xA9 \xEF\xBF\xBD",
                                        "unknown=\xC3\xA9", "file=\xFF\xFE"}));
}

TEST(MultipartTest, TheBodyLimitEndsTheForm) {
    const std::string first =
        "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n";
    const std::string file_head =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
    const std::string tail = "\r\n--XyZ--\r\n";
    const std::size_t limit = 1000;
    // The limit covers the whole body, with headers and delimiters: 1000 - 58 - 68 - 11 leaves 863
    // bytes for the file.
    const std::size_t fits = limit - first.size() - file_head.size() - tail.size();

    Request at_limit = form_request({first, file_head, std::string(fits, 'a'), tail});
    EXPECT_EQ(run(read_form(at_limit, limit)),
              (std::vector<std::string>{"model=m", "file=" + std::string(fits, 'a')}));

    // One byte more puts the body at 1001. The `model` field has already been delivered by then;
    // reading the file fails, and so does asking for the next part.
    Request over = form_request({first, file_head, std::string(fits + 1, 'a'), tail});
    EXPECT_EQ(run(read_form(over, limit)),
              (std::vector<std::string>{"model=m", "file error: length limit exceeded",
                                        "error: length limit exceeded"}));
}

TEST(MultipartTest, ABodyCutShortFailsThePartBeingRead) {
    // The body stops inside the file's content, after `abc`. That data must not be passed off as a
    // complete field.
    Request request = form_request(
        {"--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"file\"\r\n\r\nabc"});
    const auto seen = run(read_form(request, kBodyLimit));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "model=m");
    EXPECT_TRUE(seen[1].starts_with("file error: ")) << seen[1];
    EXPECT_TRUE(seen[2].starts_with("error: ")) << seen[2];
}

}  // namespace
}  // namespace trevalo::http
