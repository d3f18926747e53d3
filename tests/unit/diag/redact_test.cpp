/*
 * Runs `redact_token_query` over a table of URIs and compares the whole output string, so a case
 * fails both when a `token` value gets through and when any other part of the URI changes.
 */
#include "diag/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevalo::diag {
namespace {

TEST(RedactTokenQuery, HidesEveryTokenValueAndNothingElse) {
    // The name is compared after percent-decoding and with its case, but its spelling is kept:
    // `tok%65n=abc` becomes `tok%65n=[REDACTED]`, while `TOKEN=c` stays. A value runs from the
    // first `=` to the next `&` or `#`, so `abc=def` goes as one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/rpc?token=abc&x=1", "/rpc?token=[REDACTED]&x=1"},
        {"/rpc?x=1&token=abc", "/rpc?x=1&token=[REDACTED]"},
        {"/rpc?token=a&token=b", "/rpc?token=[REDACTED]&token=[REDACTED]"},
        {"/rpc?token=abc=def&y", "/rpc?token=[REDACTED]&y"},
        {"/rpc?token=a%26b&c=1", "/rpc?token=[REDACTED]&c=1"},
        {"/rpc?token=", "/rpc?token=[REDACTED]"},
        // The query reader decodes names, so encoded spellings are the same key.
        {"/rpc?tok%65n=abc", "/rpc?tok%65n=[REDACTED]"},
        {"/rpc?%74%6F%6B%65%6E=abc", "/rpc?%74%6F%6B%65%6E=[REDACTED]"},
        {"http://host/rpc?token=abc#frag", "http://host/rpc?token=[REDACTED]#frag"},
        // Other keys, values and places are left alone.
        {"/rpc", "/rpc"},
        {"/rpc?", "/rpc?"},
        {"/rpc?token", "/rpc?token"},
        {"/rpc?tokens=a&mytoken=b&TOKEN=c&+token=d", "/rpc?tokens=a&mytoken=b&TOKEN=c&+token=d"},
        {"/rpc?x=token%3Dabc&y=token", "/rpc?x=token%3Dabc&y=token"},
        {"/rpc?token%=1&%zztoken=2", "/rpc?token%=1&%zztoken=2"},
        {"/token=abc", "/token=abc"},
        {"/rpc?a=1#token=abc", "/rpc?a=1#token=abc"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(redact_token_query(uri), expected) << uri;
}

}  // namespace
}  // namespace trevalo::diag
