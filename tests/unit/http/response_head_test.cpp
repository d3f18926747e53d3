/*
 * Compares the head written by append_response_head with the one Beast's serializer produces for
 * an equal message, byte for byte, and checks the text of http_date on its own. beast_head builds
 * the reference from the same status, headers, framing and time as the tested call. Both sides
 * therefore share the Date value and differ only if the writers do.
 */
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "http/response_head.hpp"

namespace trevalo::http {
namespace {

namespace bhttp = boost::beast::http;

// The head as Beast's serializer writes the same message, built the way the connection built
// it before it wrote heads itself: the fields Beast is given, then Date, keep-alive and framing.
std::string beast_head(std::uint16_t status, const Headers& headers, const HeadFraming& framing,
                       std::chrono::system_clock::time_point now) {
    bhttp::response<bhttp::empty_body> message;
    message.version(framing.version);
    message.result(static_cast<bhttp::status>(status));
    // A status without a phrase, such as 418 or 599, keeps the phrase Beast supplies for it.
    if (const auto phrase = reason_phrase(status); !phrase.empty()) message.reason(phrase);
    for (const auto& [name, value] : headers.fields()) {
        // Unlike set(), insert() keeps fields of the same name and places the new one after the
        // last of them, so the three spellings of Vary come out as three adjacent lines.
        if (!is_managed_header(name) && is_writable_field(name, value)) message.insert(name, value);
    }
    message.set(bhttp::field::date, http_date(now));
    // The outcome depends on the version set above: HTTP/1.1 gets a Connection field only when the
    // connection closes, HTTP/1.0 only when it stays open.
    message.keep_alive(framing.keep_alive);
    if (framing.framing == Framing::Length) message.content_length(framing.content_length);
    if (framing.framing == Framing::Chunked) message.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    // Splitting makes the serializer hand out the header apart from the body, so the loop below
    // can stop once the header is done.
    serializer.split(true);
    std::string out;
    boost::beast::error_code ec;
    while (!serializer.is_header_done()) {
        std::size_t size = 0;
        // The buffers are only lent during the callback, so their bytes are copied out here. Their
        // size is then passed to consume(), without which the serializer would not advance and the
        // loop would not end.
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            out += boost::beast::buffers_to_string(buffers);
            size = boost::beast::buffer_bytes(buffers);
        });
        serializer.consume(size);
    }
    return out;
}

Headers make_headers(std::vector<Headers::Field> fields) {
    Headers headers;
    for (auto& [name, value] : fields) headers.append(std::move(name), std::move(value));
    return headers;
}

TEST(ResponseHead, WritesTheBytesOfBeastsSerializer) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'781'000'000));
    const Headers plain = make_headers({{"content-type", "application/json"}});
    // Repeated names go out together; fields that the connection manages or that would break
    // the framing are dropped.
    const Headers mixed = make_headers({{"Vary", "Origin"},
                                        {"x-request-id", "abc"},
                                        {"vary", "Accept"},
                                        {"Content-Length", "99"},
                                        {"connection", "upgrade"},
                                        {"bad name", "x"},
                                        {"x-split", "a\r\nb"},
                                        {"VARY", "Encoding"},
                                        {"date", "yesterday"},
                                        {"cache-control", "no-cache"}});
    const Headers none;
    struct Case {
        std::uint16_t status;
        const Headers* headers;
        HeadFraming framing;
    };
    // The cases mix both HTTP versions, open and closing connections and all three framings. The
    // length 18'446'744'073'709'551'615 is the largest 64-bit value, 20 digits long, so it needs
    // the most room a length can take.
    const Case cases[] = {
        {200,
         &plain,
         {.version = 11, .keep_alive = true, .framing = Framing::Length, .content_length = 42}},
        {200,
         &plain,
         {.version = 11, .keep_alive = false, .framing = Framing::Length, .content_length = 0}},
        {200, &mixed, {.version = 11, .keep_alive = true, .framing = Framing::Chunked}},
        {200,
         &mixed,
         {.version = 10, .keep_alive = true, .framing = Framing::Length, .content_length = 7}},
        {200, &plain, {.version = 10, .keep_alive = false, .framing = Framing::None}},
        {204, &none, {.version = 11, .keep_alive = true, .framing = Framing::None}},
        {304, &plain, {.version = 10, .keep_alive = false, .framing = Framing::None}},
        {429,
         &mixed,
         {.version = 11,
          .keep_alive = false,
          .framing = Framing::Length,
          .content_length = 18'446'744'073'709'551'615U}},
        {418,
         &plain,
         {.version = 11, .keep_alive = true, .framing = Framing::Length, .content_length = 3}},
        {599,
         &none,
         {.version = 11, .keep_alive = true, .framing = Framing::Length, .content_length = 3}},
    };
    for (const auto& c : cases) {
        // The prefix must survive, which shows that the head is appended to the string and does
        // not overwrite it.
        std::string ours = "kept|";
        append_response_head(ours, c.status, *c.headers, c.framing, now);
        EXPECT_EQ(ours, "kept|" + beast_head(c.status, *c.headers, c.framing, now))
            << c.status << " HTTP/1." << c.framing.version % 10;
    }
}

TEST(ResponseHead, DateFollowsTheClockSecondBySecond) {
    using std::chrono::seconds;
    const auto start = std::chrono::system_clock::time_point(seconds(784'111'777));
    EXPECT_EQ(http_date(start), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Fractions of a second are cut off, not rounded: 37.999 still prints as 37.
    EXPECT_EQ(http_date(start + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(start + seconds(1)), "Sun, 06 Nov 1994 08:49:38 GMT");
    // 1995 has no leap day, so 365 days lead to 6 November and the 366th to Tuesday the 7th.
    // Weekday, day and year all change at once.
    EXPECT_EQ(http_date(start + seconds(86'400 * 366)), "Tue, 07 Nov 1995 08:49:37 GMT");
}

}  // namespace
}  // namespace trevalo::http
