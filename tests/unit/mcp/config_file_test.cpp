// The MCP configuration file reader: the accepted forms and the refusals that reject a whole file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/config_file.hpp"

namespace trevalo::mcp {
namespace {

// Unknown keys are passed over both beside the list and inside an entry, and the keys of an entry
// may come in any order.
TEST(McpConfigFileTest, ReadsEntriesInFileOrder) {
    const auto servers = parse_config_file(R"({
        "other": {"ignored": [1, 2]},
        "mcpServers": [
            {"name": "files", "command": "/opt/mcp-files", "args": ["--root", "/srv"],
             "env": {"LOG": "warn", "MODE": "ro"}, "disabled": true},
            {"command": "plain", "name": "bare"}
        ]
    })");
    ASSERT_TRUE(servers.has_value()) << servers.error().to_string();
    // Missing args and env become empty. The entry marked as disabled is still returned, and that
    // mark has no place in the expected value.
    EXPECT_EQ(
        *servers,
        (std::vector<McpServerConfig>{
            {"files", "/opt/mcp-files", {"--root", "/srv"}, {{"LOG", "warn"}, {"MODE", "ro"}}},
            {"bare", "plain", {}, {}},
        }));
    const auto empty = parse_config_file(R"({"mcpServers": []})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// The parser returns either the full list or one error. In the third case the valid entry "a" is
// lost because "b" has no command.
TEST(McpConfigFileTest, OneBadEntryRefusesTheWholeFile) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    // Messages are compared whole, so their wording is part of the contract. Null does not count
    // as absent: an entry without args is accepted above, but "args": null is refused. When both
    // name and command are missing, name is the one reported.
    const std::vector<Case> cases = {
        {"no list", R"({"servers": []})", "missing field `mcpServers`"},
        {"list twice", R"({"mcpServers": [], "mcpServers": []})", "duplicate field `mcpServers`"},
        {"second entry lacks command",
         R"({"mcpServers": [{"name": "a", "command": "x"}, {"name": "b"}]})",
         "missing field `command`"},
        {"name and command missing", R"({"mcpServers": [{"args": []}]})", "missing field `name`"},
        {"args null", R"({"mcpServers": [{"name": "a", "command": "x", "args": null}]})",
         "invalid type: null, expected a sequence"},
        {"env null", R"({"mcpServers": [{"name": "a", "command": "x", "env": null}]})",
         "invalid type: null, expected a map"},
        {"env value not a text",
         R"({"mcpServers": [{"name": "a", "command": "x", "env": {"N": 5}}]})",
         "invalid type: integer `5`, expected a string"},
        {"argument not a text",
         R"({"mcpServers": [{"name": "a", "command": "x", "args": ["-v", 1]}]})",
         "invalid type: integer `1`, expected a string"},
        {"name null", R"({"mcpServers": [{"name": null, "command": "x"}]})",
         "invalid type: null, expected a string"},
        {"key twice in an entry", R"({"mcpServers": [{"name": "a", "name": "b", "command": "x"}]})",
         "duplicate field `name`"},
        {"text after the root", R"({"mcpServers": []} [])", "trailing characters"},
        {"not JSON", "mcpServers:", "expected value"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_config_file(c.text);
        // This has to stop the test, because reading the error of a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace trevalo::mcp
