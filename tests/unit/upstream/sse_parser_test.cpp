#include "upstream/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevalo::upstream {

void PrintTo(const SseEvent& event, std::ostream* out) {
    *out << "{event=" << ::testing::PrintToString(event.event)
         << " data=" << ::testing::PrintToString(event.data)
         << " id=" << ::testing::PrintToString(event.id)
         << " retry=" << (event.retry ? std::to_string(*event.retry) : "none") << "}";
}

namespace {

SseEvent message(std::string data, std::string id = "") {
    return {"message", std::move(data), std::move(id), std::nullopt};
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> kAll = {
        {"one event", "data: hello\n\n", {message("hello")}},
        {"data lines joined", "data: a\ndata: b\n\n", {message("a\nb")}},
        {"crlf line ends", "data: a\r\ndata: b\r\n\r\n", {message("a\nb")}},
        {"cr line ends", "data: a\r\rdata: b\r\r", {message("a"), message("b")}},
        {"mixed line ends", "data: a\r\n\ndata: b\n\r", {message("a"), message("b")}},
        {"cr then lf is one line end", "data: a\r\n\r\n", {message("a")}},
        {"two blank lines after cr", "data: a\r\r\r", {message("a")}},
        {"leading byte order mark skipped",
         "\xEF\xBB\xBF"
         "data: x\n\n",
         {message("x")}},
        {"only one byte order mark skipped",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "data: x\n\ndata: y\n\n",
         {message("y")}},
        {"comments ignored", ": keep-alive\ndata: x\n: more\n\n", {message("x")}},
        {"comment block dispatches nothing", ": ping\n\n", {}},
        {"event type",
         "event: update\ndata: x\n\ndata: y\n\n",
         {{"update", "x", "", std::nullopt}, message("y")}},
        {"event type without data is dropped with it", "event: a\n\ndata: y\n\n", {message("y")}},
        {"no data, no event", "id: 1\nretry: 5\n\n", {}},
        {"empty data value is data", "data:\n\n", {message("")}},
        {"field without colon has empty value", "data\n\n", {message("")}},
        {"empty first data line", "data:\ndata: x\n\n", {message("\nx")}},
        {"one space removed", "data:  two\n\n", {message(" two")}},
        {"no space", "data:tight\n\n", {message("tight")}},
        {"colon in value", "data: a: b\n\n", {message("a: b")}},
        {"unknown field ignored", "foo: bar\ndata: x\n\n", {message("x")}},
        {"id carries over",
         "id: 7\ndata: a\n\ndata: b\n\n",
         {message("a", "7"), message("b", "7")}},
        {"empty id resets", "id: 7\ndata: a\n\nid\ndata: b\n\n", {message("a", "7"), message("b")}},
        {"id with nul ignored",
         std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
         {message("a", "1"), message("b", "1")}},
        {"retry",
         "retry: 1500\ndata: a\n\ndata: b\n\n",
         {{"message", "a", "", 1500}, message("b")}},
        {"retry that is not digits ignored",
         "retry: 15x\ndata: a\n\nretry:\ndata: b\n\n",
         {message("a"), message("b")}},
        {"done marker passes unchanged", "data: [DONE]\n\n", {message("[DONE]")}},
        {"multibyte text",
         "data: h\xC3\xA9llo \xE2\x82\xAC\n\n",
         {message("h\xC3\xA9llo \xE2\x82\xAC")}},
        {"incomplete event at end dropped", "data: a\n\ndata: b\n", {message("a")}},
        {"unterminated line at end dropped", "data: a\n\ndata: b", {message("a")}},
    };
    return kAll;
}

std::vector<SseEvent> parse_in_chunks(const std::string& stream,
                                      const std::vector<std::size_t>& cuts) {
    SseParser parser;
    std::vector<SseEvent> events;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        EXPECT_TRUE(parser.feed(std::string_view(stream).substr(start, cut - start), events));
        start = cut;
    }
    EXPECT_TRUE(parser.feed(std::string_view(stream).substr(start), events));
    parser.finish();
    return events;
}

TEST(SseParser, ParsesEveryCaseWhateverTheChunkBoundaries) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_in_chunks(c.stream, {}), c.events);
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            EXPECT_EQ(parse_in_chunks(c.stream, {cut}), c.events);
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(parse_in_chunks(c.stream, every_byte), c.events) << "byte by byte";
    }
}

TEST(SseParser, KeepsStateAcrossFeedsAndReportsReconnectionTime) {
    SseParser parser;
    std::vector<SseEvent> events;
    ASSERT_TRUE(parser.feed("retry: 250\nid: a\ndata: 1\n\n", events));
    ASSERT_TRUE(parser.feed("data: 2\n\n", events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], message("2", "a"));
    EXPECT_EQ(parser.reconnection_time(), 250u);
}

TEST(SseParser, RefusesLinesThatAreNotUtf8) {
    for (const std::string stream : {"data: \xFF\n\n", "data: \xC3\n\n",
                                     "\xEF\xBB"
                                     "data\n",
                                     "event: \xED\xA0\x80\ndata: x\n\n"}) {
        SCOPED_TRACE(::testing::PrintToString(stream));
        SseParser parser;
        std::vector<SseEvent> events;
        auto fed = parser.feed(stream, events);
        ASSERT_FALSE(fed);
        EXPECT_FALSE(fed.error().message.empty());
        EXPECT_TRUE(events.empty());
    }
}

}  // namespace
}  // namespace trevalo::upstream
