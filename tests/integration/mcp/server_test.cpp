// One MCP child through ManagedServer: the exact bytes it receives, how replies are judged, tool
// discovery, the ends of the stream, time and size limits, and start failures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "integration/mcp/helpers.hpp"
#include "mcp/server.hpp"
#include "support/fake_mcp.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::mcp {
namespace {

using nlohmann::json;
using testing::kFakeMcp;
using testing::read_text;
using testing::TempDir;

// Only launches the child; a test that needs the greeting calls handshake itself.
ManagedServer start(McpServerConfig config, ExchangeLimits limits = {}) {
    auto server = ManagedServer::start(std::move(config), limits);
    // GoogleTest's ASSERT macros work only in functions returning void. The exception fails the
    // test with the start error as its text.
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
}

// The keys stand in alphabetical order, as nlohmann's default object type writes them, and the
// line feed ends the message.
constexpr std::string_view kInitialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"nimbra_trevalo","version":"0.1.0"},"protocolVersion":"2024-11-05"}})"
    "\n";
// A notification carries no id and gets no reply, so nothing is read after it is sent.
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
// The id is 1 again, as in the greeting. Replies are matched to requests by their order alone,
// which is why a late or extra reply would be taken for the next answer.
constexpr std::string_view kToolsList =
    R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})"
    "\n";

TEST(ManagedServerTest, SendsTheExactMessagesAndListsTheTools) {
    TempDir dir;
    const auto record = dir / "received";
    ManagedServer server = start(fake("files", {"--tools", "2", "--record", record.string()}));
    // Starting sends nothing: the greeting and the listing are separate steps, made by the caller
    // in that order.
    EXPECT_EQ(server.status(), ServerStatus{ServerState::Starting});
    EXPECT_TRUE(server.tools().empty());
    ASSERT_TRUE(server.handshake().has_value());
    const std::vector<McpToolInfo> expected = {
        {"files_tool1", "tool1", "files", "Tool 1"},
        {"files_tool2", "tool2", "files", "Tool 2"},
    };
    EXPECT_EQ(server.discover_tools(), expected);
    EXPECT_EQ(server.discover_tools(), expected) << "the second request is answered like the first";
    EXPECT_TRUE(server.tools().empty()) << "the caller stores the list";
    // Comparing all the bytes also proves that nothing else was sent between or after the four
    // messages.
    EXPECT_EQ(read_text(record), std::string(kInitialize) + std::string(kInitialized) +
                                     std::string(kToolsList) + std::string(kToolsList));
}

TEST(ManagedServerTest, JudgesEachReplyByItsShape) {
    struct Case {
        std::string reply;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"result":{"a":[1,2]}})", R"(result {"a":[1,2]})"},
        {R"({"id":7,"jsonrpc":"1.0","result":"any id"})", R"(result "any id")"},
        {R"({"id":1})", "result null"},
        {R"({"result":null})", "result null"},
        {R"([{"result":1}])", "result null"},
        {"42", "result null"},
        {R"("text")", "result null"},
        {"null", "result null"},
        {R"(  {"result":true}  )", "result true"},
        {R"({"error":null,"result":1})", "RPC error: unknown"},
        {R"({"error":{"code":-1,"message":"tool exploded"}})", "RPC error: tool exploded"},
        {R"({"error":{"message":5}})", "RPC error: unknown"},
        {R"({"error":"not an object"})", "RPC error: unknown"},
        {R"({"result":1} {"result":2})", "parse response: trailing characters at line 1 column 14"},
        {"not json", "parse response: expected ident at line 1 column 2"},
        {"hello", "parse response: expected value at line 1 column 1"},
        {"", "parse response: EOF while parsing a value at line 2 column 0"},
        {"{\"result\":\"\xff\"}", "stdout read: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        ManagedServer server = start(fake("s", {"--reply", "initialize=" + c.reply}));
        // Uses rpc_call because handshake reports only success or failure and would hide the
        // result.
        EXPECT_EQ(outcome(server.rpc_call("initialize")), c.outcome) << c.reply;
    }
}

TEST(ManagedServerTest, AReplyWithoutResultStillGreetsAndListsNothing) {
    ManagedServer server = start(fake("s", {"--reply", R"(initialize={"id":1,"jsonrpc":"2.0"})",
                                            "--reply", R"(tools/list={"id":1})"}));
    EXPECT_TRUE(server.handshake().has_value());
    // Comparing with an empty list instead of testing for emptiness keeps a failed discovery from
    // passing.
    EXPECT_EQ(server.discover_tools(), std::vector<McpToolInfo>{});
}

TEST(ManagedServerTest, LinesAroundTheReply) {
    // A notification of the server's own before each reply is passed over.
    ManagedServer chatty = start(fake("chatty", {"--notify", "--tools", "1"}));
    ASSERT_TRUE(chatty.handshake().has_value());
    // Discovery runs twice because a notification left unread by the first would be taken for the
    // second reply.
    EXPECT_EQ(chatty.discover_tools()->size(), 1u);
    EXPECT_EQ(chatty.discover_tools()->size(), 1u);

    // A banner is not JSON: it is taken for the reply and fails the greeting.
    ManagedServer banner = start(fake("banner", {"--banner", "fake_mcp ready"}));
    // The parser takes the "f" for the start of false; "a" still fits and "k" does not, hence
    // column 3.
    EXPECT_EQ(outcome(banner.handshake()), "parse response: expected ident at line 1 column 3");

    // A complete reply without its line feed, then the end of the output, is the reply.
    ManagedServer unterminated = start(fake("u", {"--unterminated"}));
    const auto greeted = unterminated.rpc_call("initialize");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(greeted.has_value()) << greeted.error();
    EXPECT_EQ(greeted->at("protocolVersion"), "2024-11-05");
}

// Discovery is lenient: a missing or non-string name becomes "unknown", a missing description is
// empty, and repeated names are all kept. A result that has no "tools" array gives an empty list,
// not an error.
TEST(ManagedServerTest, ToolsAreReadFromTheFirstReplyAsTheyStand) {
    struct Case {
        std::string result;
        std::vector<McpToolInfo> tools;
    };
    const McpToolInfo unknown{"t_unknown", "unknown", "t", ""};
    const std::vector<Case> cases = {
        {R"({"tools":[{"description":"no name"},{"name":5},7]})",
         {{"t_unknown", "unknown", "t", "no name"}, unknown, unknown}},
        {R"({"nextCursor":"page-2","tools":[{"name":"a","description":"first"},{"name":"a"}]})",
         {{"t_a", "a", "t", "first"}, {"t_a", "a", "t", ""}}},
        {R"({"tools":{"name":"a"}})", {}},
        {R"({"other":[]})", {}},
        {R"([{"name":"a"}])", {}},
        {"null", {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto record = dir / "received";
        // Each case starts without a record, so the bytes compared at the end belong to this child
        // alone.
        std::filesystem::remove(record);
        ManagedServer server =
            start(fake("t", {"--reply", R"(tools/list={"id":1,"result":)" + c.result + "}",
                             "--record", record.string()}));
        ASSERT_TRUE(server.handshake().has_value());
        EXPECT_EQ(server.discover_tools(), c.tools) << c.result;
        // The next request comes only now: a page cursor was not followed.
        EXPECT_TRUE(server.rpc_call("tools/list").has_value());
        // Two listings are expected, one from discover_tools and one from the call just above.
        // Following the cursor "page-2" would have added a third.
        EXPECT_EQ(read_text(record), std::string(kInitialize) + std::string(kInitialized) +
                                         std::string(kToolsList) + std::string(kToolsList));
    }
}

TEST(ManagedServerTest, TheEndOfTheChild) {
    // Ended before the greeting: the write finds no reader.
    ManagedServer gone = start(fake("gone", {"--exit-at-once"}));
    // Without this wait the request might still fit into the pipe of a child about to end, and the
    // failure would be the end of the output instead of a broken pipe. Getting an error text also
    // means that SIGPIPE does not end the test process.
    ASSERT_TRUE(testing::wait_for_exit(gone.pid()));
    EXPECT_EQ(outcome(gone.handshake()), "stdin write: Broken pipe");

    // Ended after reading the request: the reply is the end of the stream.
    ManagedServer quits = start(fake("quits", {"--exit-after", "1"}));
    ASSERT_TRUE(quits.handshake().has_value());
    // The child was still there to read the request, so the write succeeds and the read finds the
    // end of the stream.
    EXPECT_EQ(outcome(quits.discover_tools()),
              "parse response: EOF while parsing a value at line 1 column 0");
    ASSERT_TRUE(testing::wait_for_exit(quits.pid()));
    EXPECT_EQ(outcome(quits.discover_tools()), "stdin write: Broken pipe");

    // kill collects a child that ended by itself; a second kill does nothing.
    const pid_t pid = quits.pid();
    // The pid is copied beforehand because kill resets the server's own to -1. Waiting for the
    // exit did not collect the child, so its entry still exists here.
    EXPECT_FALSE(testing::process_gone(pid)) << "a zombie until it is collected";
    quits.kill();
    EXPECT_EQ(quits.pid(), -1);
    EXPECT_TRUE(testing::process_gone(pid));
    quits.kill();

    // A child that still runs, and was never greeted, is ended and collected in the same call.
    ManagedServer running = start(fake("running", {}));
    const pid_t running_pid = running.pid();
    running.kill();
    EXPECT_TRUE(testing::process_gone(running_pid));
}

TEST(ManagedServerTest, LimitsEndAnExchange) {
    const ExchangeLimits quick{.reply_limit = std::chrono::milliseconds(100)};
    // This child answers nothing at all, so the short limit runs out whether or not it has
    // finished starting.
    ManagedServer silent = start(fake("silent", {"--silent-after", "0"}), quick);
    EXPECT_EQ(outcome(silent.handshake()), "stdout read: no reply within 100 ms");

    // Well above a child's start-up, which the greeting's limit covers.
    const ExchangeLimits started{.reply_limit = std::chrono::milliseconds(500)};
    // The child answers the greeting and ignores the listing. The limit applies to each exchange,
    // so the second one times out on its own.
    ManagedServer listless = start(fake("listless", {"--silent-after", "1"}), started);
    ASSERT_TRUE(listless.handshake().has_value());
    EXPECT_EQ(outcome(listless.discover_tools()), "stdout read: no reply within 500 ms");

    const std::string long_text(100, 'x');
    // The reply is 113 bytes: 11 before the text, 100 of text and 2 after it. It is refused for
    // its length although it is valid JSON.
    ManagedServer verbose =
        start(fake("verbose", {"--reply", R"(initialize={"result":")" + long_text + "\"}"}),
              ExchangeLimits{.max_line = 64});
    EXPECT_EQ(outcome(verbose.handshake()), "stdout read: reply line longer than 64 bytes");

    // A reply that takes its time but comes within the limit is taken.
    ManagedServer slow = start(fake("slow", {"--delay-ms", "30", "--tools", "1"}));
    ASSERT_TRUE(slow.handshake().has_value());
    EXPECT_EQ(slow.discover_tools()->size(), 1u);

    // The server only gets the descriptor, so this object has to outlive the exchange.
    Cancellation cancel;
    ExchangeLimits cancellable;
    cancellable.cancel_fd = cancel.fd();
    ManagedServer waiting = start(fake("waiting", {"--silent-after", "0"}), cancellable);
    // Fired before the exchange begins: the signal stays set, and a wait that starts later ends on
    // it too.
    cancel.fire();
    EXPECT_EQ(outcome(waiting.handshake()), "stdout read: the MCP manager is shutting down");
}

TEST(ManagedServerTest, StartsWithArgumentsAndEnvironment) {
    TempDir dir;
    const auto report = dir / "report.json";
    ::setenv("TREVALO_MCP_INHERITED", "from the gateway", 1);
    ::setenv("TREVALO_MCP_REPLACED", "old", 1);
    // The argument with a space and the empty one must arrive as they are, neither split nor
    // dropped. The value "x=y" checks that only the first equals sign separates a name from its
    // value.
    ManagedServer server = start(McpServerConfig{
        "env",
        kFakeMcp,
        {"--report", report.string(), "two words", ""},
        {{"TREVALO_MCP_REPLACED", "new"}, {"TREVALO_MCP_ADDED", "x=y"}},
    });
    ::unsetenv("TREVALO_MCP_INHERITED");
    ::unsetenv("TREVALO_MCP_REPLACED");
    // The reply shows that the child is up before its report is read.
    ASSERT_TRUE(server.handshake().has_value());
    const json seen = testing::read_report(report);
    // The arguments must match in number and order as well as in text.
    EXPECT_EQ(seen.at("args"), json({"--report", report.string(), "two words", ""}));
    const json& env = seen.at("env");
    EXPECT_EQ(env.at("TREVALO_MCP_INHERITED"), "from the gateway");
    EXPECT_EQ(env.at("TREVALO_MCP_REPLACED"), "new");
    EXPECT_EQ(env.at("TREVALO_MCP_ADDED"), "x=y");

    // A command without "/" is looked up on the PATH the configuration gives.
    const std::string bin = std::filesystem::path(kFakeMcp).parent_path().string();
    // The first directory does not exist, so the search has to go on to the second.
    ManagedServer found =
        start(McpServerConfig{"found", "fake_mcp", {}, {{"PATH", "/nowhere:" + bin}}});
    EXPECT_TRUE(found.handshake().has_value());
}

// Calls ManagedServer::start directly, since the helper above turns a failure into an exception.
TEST(ManagedServerTest, StartFailuresNameTheCommand) {
    TempDir dir;
    struct Case {
        McpServerConfig config;
        std::string error;
    };
    const std::string directory = dir.path().string();
    // A bare name is searched for only on the configured PATH, here an empty directory. The last
    // three cases are refused because arguments and variables reach a program as strings ended by
    // a zero byte, with the name split from the value at "=": "a\0b" would arrive as "a", and a
    // name "A=B" would be read as "A". The explicit lengths 3 and 1 keep the zero bytes in the
    // strings.
    const std::vector<Case> cases = {
        {{"a", "/nonexistent/mcp", {}, {}}, "spawn '/nonexistent/mcp': No such file or directory"},
        {{"b", "no-such-mcp-program", {}, {{"PATH", directory}}},
         "spawn 'no-such-mcp-program': No such file or directory"},
        {{"c", "", {}, {}}, "spawn '': No such file or directory"},
        {{"d", directory, {}, {}}, "spawn '" + directory + "': Permission denied"},
        {{"e", kFakeMcp, {std::string("a\0b", 3)}, {}},
         "spawn '" + kFakeMcp + "': Invalid argument"},
        {{"f", kFakeMcp, {}, {{"A=B", "c"}}}, "spawn '" + kFakeMcp + "': Invalid argument"},
        {{"g", kFakeMcp, {}, {{"A", std::string("\0", 1)}}},
         "spawn '" + kFakeMcp + "': Invalid argument"},
    };
    for (const Case& c : cases) {
        const auto started = ManagedServer::start(c.config);
        ASSERT_FALSE(started.has_value()) << c.config.name;
        EXPECT_EQ(started.error(), c.error) << c.config.name;
    }
}

}  // namespace
}  // namespace trevalo::mcp
