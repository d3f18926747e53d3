// The load generator's response reading and percentiles: if these are wrong, every benchmark
// figure is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/response_parser.hpp"
#include "load/stats.hpp"

namespace trevalo::bench {
namespace {

// The outcome of one parse run, copied out of the parser so a test can check it after the parser
// is gone. `leftover` counts the bytes of the wire that were not consumed.
struct Parsed {
    int status = 0;
    bool done = false;
    bool keep_alive = false;
    std::string body;
    std::size_t events = 0;
    std::size_t leftover = 0;
};

// Feeds `wire` in pieces of `step` bytes, as reads would deliver it.
Parsed parse(const std::string& wire, std::size_t step) {
    ResponseParser parser;
    EventCounter counter;
    Parsed out;
    std::size_t pos = 0;
    while (pos < wire.size() && !parser.done()) {
        // substr clamps at the end, so the last piece may be shorter than `step`, and a step of
        // 4096 hands over a short wire in one go.
        const auto piece = std::string_view(wire).substr(pos, step);
        const auto used = parser.feed(piece, [&](std::string_view body) {
            out.body += body;
            out.events += counter.feed(body);
        });
        EXPECT_TRUE(used) << used.error();
        if (!used) return out;
        pos += *used;
        // A count below the piece size means the parser wants no more. Stopping here also keeps a
        // feed that takes nothing from looping forever.
        if (*used < piece.size()) break;
    }
    // A body with neither length nor chunks ends only when the connection closes, so end of input
    // is reported once the whole wire has been fed and the parser still waits.
    if (!parser.done() && pos == wire.size()) {
        EXPECT_TRUE(parser.finish_at_eof());
    }
    out.status = parser.status();
    out.done = parser.done();
    out.keep_alive = parser.keep_alive();
    out.leftover = wire.size() - pos;
    return out;
}

TEST(ResponseParser, FramesBodiesWhateverTheReadBoundaries) {
    struct Case {
        std::string name;
        std::string wire;
        int status;
        bool keep_alive;
        std::string body;
        std::size_t events;
    };
    // Three events, one of them ended by CRLF blank lines, and [DONE] counts as an event too. In
    // small steps a blank line is split between feeds, so the counter must remember where it was.
    const std::string sse = "data: {\"a\":1}\n\ndata: {\"b\":2}\r\n\r\ndata: [DONE]\n\n";
    // The chunk size f is hexadecimal for 15: 13 characters of data plus two newlines. The
    // extension after the semicolon is ignored, and the 100 answer is skipped, so the status
    // reported is the 200 after it.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, true, "hello", 0},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, true, "", 0},
        {"close", "HTTP/1.1 503 Unavailable\r\ncontent-length: 2\r\nConnection: close\r\n\r\nno",
         503, false, "no", 0},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, true,
         "ok", 0},
        {"chunked events",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "f;ext=1\r\ndata: {\"a\":1}\n\n\r\n" +
             std::to_string(0) + "\r\n\r\n",
         200, true, "data: {\"a\":1}\n\n", 1},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n" + sse, 200, false, sse, 3},
    };
    for (const auto& c : cases) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(c.name + " in steps of " + std::to_string(step));
            const auto p = parse(c.wire, step);
            EXPECT_TRUE(p.done);
            EXPECT_EQ(p.status, c.status);
            EXPECT_EQ(p.keep_alive, c.keep_alive);
            EXPECT_EQ(p.body, c.body);
            EXPECT_EQ(p.events, c.events);
            EXPECT_EQ(p.leftover, 0u);
        }
    }
}

TEST(ResponseParser, StopsAtTheEndOfOneResponseAndRejectsGarbage) {
    // The second response starts right after the one-byte body, so its 17 bytes must stay unread
    // for the next parse.
    const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 200 OK\r\n";
    const auto p = parse(two, 4096);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.body, "A");
    EXPECT_EQ(p.leftover, std::string("HTTP/1.1 200 OK\r\n").size());

    for (const std::string bad : {"SMTP ready\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
        ResponseParser parser;
        EXPECT_FALSE(parser.feed(bad, [](std::string_view) {})) << bad;
    }
    // Nine bytes are promised and three arrive. Feeding them is no error; only the end of input
    // shows that the body was cut.
    ResponseParser cut;
    ASSERT_TRUE(
        cut.feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", [](std::string_view) {}));
    EXPECT_FALSE(cut.finish_at_eof());
}

TEST(Percentiles, NearestRankOverStoredSamples) {
    std::vector<std::int64_t> samples;
    // Samples go in as nanoseconds, largest first, so correct ranks cannot come from insertion
    // order. Nearest rank picks a stored sample: p99 of 1000 is the 990th smallest, 990 µs. The
    // mean is 500500 / 1000 = 500.5.
    for (std::int64_t i = 1000; i >= 1; --i) samples.push_back(i * 1000);  // 1..1000 µs
    const auto p = summarize(samples);
    EXPECT_EQ(p.count, 1000u);
    EXPECT_DOUBLE_EQ(p.p50_us, 500);
    EXPECT_DOUBLE_EQ(p.p90_us, 900);
    EXPECT_DOUBLE_EQ(p.p99_us, 990);
    EXPECT_DOUBLE_EQ(p.p999_us, 999);
    EXPECT_DOUBLE_EQ(p.max_us, 1000);
    EXPECT_DOUBLE_EQ(p.mean_us, 500.5);

    std::vector<std::int64_t> one{7000};
    const auto single = summarize(one);
    EXPECT_DOUBLE_EQ(single.p50_us, 7);
    EXPECT_DOUBLE_EQ(single.p999_us, 7);
    std::vector<std::int64_t> none;
    EXPECT_EQ(summarize(none).count, 0u);
}

}  // namespace
}  // namespace trevalo::bench
