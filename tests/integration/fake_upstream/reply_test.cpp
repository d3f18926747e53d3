/*
 * Checks the status line that render_head writes for a Reply: the fake's own codes get their
 * phrase, and others, standard or not, get "Unknown".
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "fake_upstream/reply.hpp"

namespace trevalo::fake_upstream {
namespace {

TEST(ReplyHead, StatusLineNamesTheFakesCodesAndCallsOthersUnknown) {
    const std::pair<std::uint16_t, std::string> cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {401, "HTTP/1.1 401 Unauthorized\r\n"},
        {429, "HTTP/1.1 429 Too Many Requests\r\n"},
        {504, "HTTP/1.1 504 Gateway Timeout\r\n"},
        // Standard codes the fake leaves unnamed.
        {201, "HTTP/1.1 201 Unknown\r\n"},
        {418, "HTTP/1.1 418 Unknown\r\n"},
        {501, "HTTP/1.1 501 Unknown\r\n"},
        // No standard phrase at all.
        {599, "HTTP/1.1 599 Unknown\r\n"},
    };
    for (const auto& [status, line] : cases) {
        Reply reply;
        reply.status = status;
        const std::string head = render_head(reply, true);
        // The 2 keeps the line break in the comparison, so a status line that ends wrongly fails
        // too.
        EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), line);
    }
}

}  // namespace
}  // namespace trevalo::fake_upstream
