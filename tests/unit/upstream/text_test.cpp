#include <gtest/gtest.h>

#include <string>

#include "upstream/status.hpp"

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

}  // namespace
}  // namespace trevalo::upstream
