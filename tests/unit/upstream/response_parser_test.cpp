#include "upstream/detail/response_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevalo::upstream::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    std::uint16_t status = 0;
    Fields fields;
    std::string body;
    std::optional<std::string> error;
    bool complete = false;
    bool keep_alive = false;
    std::size_t used = 0;  // bytes the parser took
};

// Reads `bytes` the way a connection would, `piece` bytes at a time, keeping what the parser
// leaves for the next call; then the peer closes the connection when `eof` says so.
Outcome read(std::string_view bytes, std::size_t piece, bool eof = true) {
    ResponseParser parser;
    Outcome outcome;
    std::string pending;
    for (std::size_t at = 0; at < bytes.size() && !parser.complete();) {
        const std::size_t take = std::min(piece, bytes.size() - at);
        pending.append(bytes.substr(at, take));
        at += take;
        auto used = parser.feed(pending, outcome.body);
        if (!used) {
            outcome.error = used.error();
            break;
        }
        pending.erase(0, *used);
        outcome.used += *used;
    }
    if (!outcome.error && !parser.complete() && eof) {
        if (auto finished = parser.finish_at_eof(); !finished) outcome.error = finished.error();
    }
    outcome.complete = parser.complete();
    if (parser.head_complete()) {
        outcome.status = parser.status();
        outcome.keep_alive = parser.keep_alive();
        for (auto& field : parser.take_headers().fields) {
            outcome.fields.emplace_back(std::move(field.name), std::move(field.value));
        }
    }
    return outcome;
}

constexpr std::size_t kPieces[] = {std::string_view::npos, 1, 2, 3, 7, 64};

TEST(ResponseParser, ReadsEveryFramingTheSameHoweverTheBytesAreSplit) {
    const struct {
        const char* name;
        std::string bytes;
        bool eof;
        std::uint16_t status;
        Fields fields;
        std::string body;
        bool keep_alive;
    } cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
         "{\"ok\":true}",
         false,
         200,
         {{"Content-Type", "application/json"}, {"Content-Length", "11"}},
         "{\"ok\":true}",
         true},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;name=value\r\nabc\r\n"
         "A;quoted=\"x y\"\r\n0123456789\r\n"
         "0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
         false,
         200,
         {{"Transfer-Encoding", "chunked"}},
         "abc0123456789",
         true},
        {"chunked event stream",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
         "\r\n"
         "f\r\ndata: {\"a\":1}\n\n\r\n"
         "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n",
         false,
         200,
         {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}},
         "data: {\"a\":1}\n\ndata: [DONE]\n\n",
         true},
        {"read until close",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it\r\n",
         true,
         200,
         {{"X-A", "1"}},
         "all of it\r\n",
         false},
        {"read until close, nothing", "HTTP/1.1 500 Oops\r\n\r\n", true, 500, {}, "", false},
        {"204 has no body",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
         false,
         204,
         {{"Content-Length", "5"}},
         "",
         true},
        {"304 has no body",
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
         false,
         304,
         {{"ETag", "\"e\""}},
         "",
         true},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false,
         201,
         {{"Content-Length", "2"}},
         "ok",
         true},
        {"101 is final",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
         false,
         101,
         {{"Upgrade", "websocket"}},
         "",
         false},
        {"field order and names as sent",
         "HTTP/1.1 429 Too Many Requests\r\nx-ratelimit-remaining: 0\r\nRetry-After:  7 \r\n"
         "X-Dup: a\r\nx-dup: b\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n",
         false,
         429,
         {{"x-ratelimit-remaining", "0"},
          {"Retry-After", "7"},
          {"X-Dup", "a"},
          {"x-dup", "b"},
          {"X-Empty", ""},
          {"Content-Length", "0"}},
         "",
         true},
        {"obsolete line folding",
         "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\nContent-Length: 0\r\n\r\n",
         false,
         200,
         {{"X-Long", "a b"}, {"Content-Length", "0"}},
         "",
         true},
        {"http/1.0 closes",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
         false,
         200,
         {{"Content-Length", "1"}},
         "x",
         false},
        {"http/1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
         false,
         200,
         {{"Connection", "keep-alive"}, {"Content-Length", "1"}},
         "x",
         true},
        {"connection close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         false,
         200,
         {{"Connection", "close"}, {"Content-Length", "1"}},
         "x",
         false},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : kPieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Outcome outcome = read(c.bytes, piece, c.eof);
            ASSERT_EQ(outcome.error, std::nullopt);
            EXPECT_TRUE(outcome.complete);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.fields, c.fields);
            EXPECT_EQ(outcome.body, c.body);
            EXPECT_EQ(outcome.keep_alive, c.keep_alive);
            EXPECT_EQ(outcome.used, c.bytes.size());
        }
    }
}

TEST(ResponseParser, RefusesMalformedAnswers) {
    const std::string long_line(ResponseParser::kHeaderLimit, 'a');
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"nothing at all", "", "partial message"},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "bad version"},
        {"bad status", "HTTP/1.1 2OO OK\r\n\r\n", "bad status"},
        {"status line cut short", "HTT\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "bad status line"},
        {"unsupported version", "HTTP/2 200\r\n\r\n", "bad version"},
        {"bad field", "HTTP/1.1 200 OK\r\nNo Colon\r\n\r\n", "bad field"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "bad line ending"},
        {"bare line feed after the status line", "HTTP/1.1 200 OK\r\nX: 1\n\r\n",
         "bad line ending"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
         "bad chunk"},
        {"chunk without its line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", "bad chunk"},
        {"chunk data run into the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc\r\n0\r\n\r", "bad chunk"},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "multiple Content-Length"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
        {"length after chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "bad Content-Length"},
        {"chunked after length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "bad Transfer-Encoding"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "partial message"},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         "partial message"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "partial message"},
        {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", "partial message"},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + long_line + "\r\n\r\n",
         "header limit exceeded"},
        {"chunk line over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + long_line + "\r\nx\r\n",
         "header limit exceeded"},
        {"trailers over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + long_line + "\r\n\r\n",
         "header limit exceeded"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Outcome outcome = read(c.bytes, piece);
            EXPECT_EQ(outcome.error, c.error);
            EXPECT_FALSE(outcome.complete);
        }
    }
}

TEST(ResponseParser, KeepsItsErrorAndStopsAtTheEndOfTheAnswer) {
    ResponseParser broken;
    std::string body;
    ASSERT_FALSE(broken.feed("HTTP/1.1 999x\r\n\r\n", body));
    const auto again = broken.feed("HTTP/1.1 200 OK\r\n\r\n", body);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "bad status");
    EXPECT_FALSE(broken.finish_at_eof());

    // What follows the answer is the next one's, or the tunnel's: it is left to the caller.
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ResponseParser parser;
    EXPECT_EQ(parser.feed(first + "HTTP/1.1 200 OK\r\n", body), first.size());
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(parser.feed("more", body), 0u);
    EXPECT_TRUE(parser.finish_at_eof());

    const std::string head = "HTTP/1.1 200 Connection established\r\n\r\n";
    ResponseParser tunnel;
    tunnel.expect_no_body();
    body.clear();
    EXPECT_EQ(tunnel.feed(head + "\x16\x03\x01", body), head.size());
    EXPECT_TRUE(tunnel.complete());
    EXPECT_EQ(body, "");
}

TEST(ResponseParser, HasNoBodyLimit) {
    const std::string payload(9 * 1024 * 1024, 'x');  // Beast's own default stops at 8 MiB
    const std::string bytes =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    const Outcome outcome = read(bytes + payload, std::string_view::npos, false);
    ASSERT_EQ(outcome.error, std::nullopt);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.body.size(), payload.size());
}

TEST(ResponseParser, MovesWithItsState) {
    ResponseParser parser;
    std::string body;
    ASSERT_TRUE(parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", body));
    ResponseParser moved = std::move(parser);
    ASSERT_TRUE(moved.feed("cd", body));
    EXPECT_TRUE(moved.complete());
    EXPECT_EQ(body, "abcd");
    EXPECT_EQ(moved.headers().find("content-length"), "4");
}

}  // namespace
}  // namespace trevalo::upstream::detail
