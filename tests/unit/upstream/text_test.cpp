#include <gtest/gtest.h>

#include <string>

#include "upstream/status.hpp"
#include "upstream/utf8.hpp"

namespace trevalo::upstream {
namespace {

TEST(StatusText, CodeAndReasonPhraseOrUnknown) {
    const struct {
        std::uint16_t status;
        const char* text;
    } cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "plain {\"a\":1}", "plain {\"a\":1}"},
        {"empty", "", ""},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + fffd + "z"},
        {"invalid byte", "\xFF", fffd},
        {"truncated at end", "ok\xE2\x82", "ok" + fffd},
        {"truncated before ascii", "\xF0\x9F\x98!", fffd + "!"},
        {"overlong two bytes", "\xC0\xAF", fffd + fffd},
        {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

}  // namespace
}  // namespace trevalo::upstream
