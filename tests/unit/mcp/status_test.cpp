// The status of a tool server as admin answers show it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/types.hpp"

namespace trevalo::mcp {
namespace {

TEST(McpServerStatusTest, RendersEachStateAsTheAdminAnswersShowIt) {
    struct Case {
        ServerStatus status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{ServerState::Starting}, "starting"},
        {{ServerState::Running}, "running"},
        {{ServerState::Error, "RPC error: nope"}, "error: RPC error: nope"},
        {{ServerState::Error, ""}, "error: "},
    };
    for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

}  // namespace
}  // namespace trevalo::mcp
