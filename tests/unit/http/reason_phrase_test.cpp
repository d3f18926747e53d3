#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/response.hpp"

namespace trevalo::http {
namespace {

// The gateway names only its own set of codes: a status line of any other takes Beast's phrase,
// and the trace of a failed response names none.
TEST(ReasonPhrase, NamesTheGatewaysCodesAndNoOthers) {
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {304, "Not Modified"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {431, "Request Header Fields Too Large"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
        // Standard codes the gateway leaves unnamed.
        {102, ""},
        {402, ""},
        {418, ""},
        {451, ""},
        {507, ""},
        {511, ""},
        // No standard phrase at all.
        {0, ""},
        {599, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace trevalo::http
