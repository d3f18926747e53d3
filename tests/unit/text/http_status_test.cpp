/*
 * Checks the lookup from HTTP status code to reason phrase, first over the full table and then
 * through a subset built from a few codes. Both return an optional, so a code without a phrase is
 * told apart from one with an empty phrase.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "text/http_status.hpp"

namespace trevalo::text {
namespace {

using Phrase = std::optional<std::string_view>;

TEST(HttpReasonPhrase, StandardCodesHaveTheirPhraseOthersNone) {
    // The codes are 16-bit, so 0 and 65535 are the extremes a caller can pass.
    const std::pair<std::uint16_t, Phrase> cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {226, "IM Used"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {511, "Network Authentication Required"},
        // Unassigned or out of range: below the first entry, between entries, past the last.
        {0, std::nullopt},
        {99, std::nullopt},
        {306, std::nullopt},
        {509, std::nullopt},
        {599, std::nullopt},
        {65535, std::nullopt},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(http_reason_phrase(status), phrase) << status;
    }
}

TEST(ReasonPhraseSubset, NamesItsOwnCodesOnly) {
    constexpr ReasonPhraseSubset kSubset({200, 404, 503});
    // Checked by the compiler: if construction or find stopped being constexpr, this file would no
    // longer build. The rows below make the same lookup at run time.
    static_assert(kSubset.find(404) == "Not Found", "usable in constant expressions");
    const std::pair<std::uint16_t, Phrase> cases[] = {
        {200, "OK"},
        {404, "Not Found"},
        {503, "Service Unavailable"},
        // In the table, not in the subset.
        {201, std::nullopt},
        {418, std::nullopt},
        // In neither.
        {599, std::nullopt},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(kSubset.find(status), phrase) << status;
}

}  // namespace
}  // namespace trevalo::text
