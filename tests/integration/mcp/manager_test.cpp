// The MCP manager with fake tool servers as its children: the configuration file, the default
// servers, statuses and health, refresh, additions and removals, and the end of every child.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/environment.hpp"
#include "diag/capture.hpp"
#include "integration/mcp/helpers.hpp"
#include "mcp/log_target.hpp"
#include "mcp/manager.hpp"
#include "support/fake_mcp.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kFakeMcp;
using testing::process_gone;
using testing::read_text;
using testing::reported_pid;
using testing::TempDir;
using testing::write_text;

// One configuration file entry running the fake with `args`.
json entry(const std::string& name, const std::vector<std::string>& args) {
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string, so these three pairs become one object. The vector of arguments becomes an array of
    // strings.
    return json{{"name", name}, {"command", kFakeMcp}, {"args", args}};
}

std::string config_text(const std::vector<json>& entries) {
    // A dump without an indent puts the whole file on one line.
    return json{{"mcpServers", entries}}.dump();
}

// The messages of the manager's events, in order, each with its level.
std::vector<std::string> mcp_lines(const diag::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
        // Events of other targets are dropped, so a test can compare the whole list and still hold
        // when other parts of the program log something.
        if (event.target != kLogTarget) continue;
        // Gives, for example, "INFO MCP server 'twin' removed".
        out.push_back(std::string(diag::level_name(event.level)) + " " + event.message);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own directory and
// an empty capture. Managers are locals of the test bodies and are destroyed before these members,
// while the directory and the capture still exist.
class McpManagerTest : public ::testing::Test {
  protected:
    fs::path file(const std::string& name) const { return dir_ / name; }

    // Writes a configuration file and loads it.
    std::expected<void, std::string> load(McpManager& manager, const std::string& text) {
        // The path is the same at every call, so a test that needs two configuration files side by
        // side has to write them itself.
        write_text(file("mcp.json"), text);
        return manager.load_from_config(file("mcp.json").string());
    }

    TempDir dir_;
    diag::ScopedCapture capture_;
};

// The four entries take the four ways a start can go: all well, a greeting that fails, a listing
// that fails, and a program that can't be run. The load succeeds in spite of the last three, since
// one bad server must not keep the others out.
TEST_F(McpManagerTest, LoadsTheConfigurationFileInOrder) {
    McpManager manager;
    ASSERT_TRUE(load(manager, config_text({
                                  entry("tools", {"--tools", "2"}),
                                  entry("greeting", {"--banner", "hello"}),
                                  entry("listing",
                                        {"--reply", R"(tools/list={"error":{"message":"nope"}})"}),
                                  json{{"name", "missing"}, {"command", "/nonexistent/mcp"}},
                              }))
                    .has_value());
    // Each server's lines are complete before the next one's begin, in file order. "started" also
    // follows a failed greeting or listing: it speaks of the process, not of its answers.
    EXPECT_EQ(mcp_lines(capture_),
              (std::vector<std::string>{
                  "INFO MCP 'tools': discovered 2 tools",
                  "INFO MCP server 'tools' started",
                  "WARN MCP 'greeting': initialize failed: parse response: expected value at "
                  "line 1 column 1",
                  "INFO MCP server 'greeting' started",
                  "WARN MCP 'listing': tool discovery failed: RPC error: nope",
                  "INFO MCP server 'listing' started",
                  "WARN MCP server 'missing' failed to start: spawn '/nonexistent/mcp': No such "
                  "file or directory",
              }));
    // A server whose process ran is listed even when in error, while 'missing' leaves no record.
    // The status holds the bare failure, without the "initialize failed: " that the log puts
    // before it.
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{
                  {"tools", 2, {ServerState::Running}},
                  {"greeting",
                   0,
                   {ServerState::Error, "parse response: expected value at line 1 column 1"}},
                  {"listing", 0, {ServerState::Error, "RPC error: nope"}},
              }));
    // The listed name is the server's name, an underscore and the tool's own name: "tools" and
    // "tool1" give "tools_tool1". The tool's own name is kept beside it.
    EXPECT_EQ(manager.list_tools(), (std::vector<McpToolInfo>{
                                        {"tools_tool1", "tool1", "tools", "Tool 1"},
                                        {"tools_tool2", "tool2", "tools", "Tool 2"},
                                    }));
    // All three servers count, the two in error as well, and one running server is enough for
    // "ok". Comparing parsed JSON leaves the key order out of it.
    EXPECT_EQ(manager.health(), json::parse(R"({"server_count":3,"status":"ok","tool_count":2})"));
}

// The file has to be judged as a whole before any entry is started. The first three cases put a
// valid entry ahead of the refused part, so a manager that started entries while still reading
// would leave that entry's report behind.
TEST_F(McpManagerTest, ARefusedFileStartsNothing) {
    const std::string report = file("report.json").string();
    const json valid = entry("valid", {"--report", report});
    // The byte e9 opens a three-byte sequence in UTF-8, but a quote follows it here. The rest is
    // valid JSON with an empty server list, so the encoding is the only ground for refusal.
    write_text(file("latin1.json"), "{\"mcpServers\": [], \"x\": \"\xe9\"}");
    // A plain file used as a directory in a path makes the open fail with "Not a directory"
    // instead of "No such file or directory".
    write_text(file("plain"), "not a directory");
    struct Case {
        std::string path;
        std::string text;  // written to the path when not empty
        std::string error;
    };
    const std::vector<Case> cases = {
        // The valid entry on the first line, the refused part on the second.
        {file("a.json"), R"({"servers": [)" + valid.dump() + "]\n}",
         "parse config: missing field `mcpServers` at line 2 column 1"},
        {file("b.json"), R"({"mcpServers": [)" + valid.dump() + ",\n" + R"({"name": "x"}]})",
         "parse config: missing field `command` at line 2 column 13"},
        {file("c.json"),
         R"({"mcpServers": [)" + valid.dump() + ",\n" +
             R"({"name": "x", "command": "y", "args": null}]})",
         "parse config: invalid type: null, expected a sequence at line 2 column 42"},
        {file("latin1.json"), "",
         "read config " + file("latin1.json").string() + ": stream did not contain valid UTF-8"},
        {file("plain") / "mcp.json", "",
         "read config " + (file("plain") / "mcp.json").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        McpManager manager;
        // The cases without text have their files prepared above; plain/mcp.json could not be
        // written at all.
        if (!c.text.empty()) write_text(c.path, c.text);
        EXPECT_EQ(outcome(manager.load_from_config(c.path)), c.error) << c.path;
        EXPECT_TRUE(manager.list_servers().empty()) << c.path;
    }
    // Checked after the loop, when the managers of all cases are gone.
    EXPECT_FALSE(fs::exists(report)) << "the valid entry never started";

    // An empty list is a valid file, unlike a missing one, and the health then says "no_servers"
    // instead of "ok" or "degraded".
    McpManager manager;
    EXPECT_TRUE(load(manager, R"({"mcpServers": []})").has_value());
    EXPECT_TRUE(manager.list_servers().empty());
    EXPECT_EQ(manager.health(),
              json::parse(R"({"server_count":0,"status":"no_servers","tool_count":0})"));
}

// Loading a file does not refuse a repeated name, as add_server does. The tool counts 1 and 3 tell
// the twins apart: after one removal the 3 is left, so the earlier entry went.
TEST_F(McpManagerTest, EntriesOfOneNameAreAllRegisteredAndRemovedFirstFirst) {
    McpManager manager;
    ASSERT_TRUE(
        load(manager, config_text({
                          entry("twin", {"--tools", "1", "--report", file("first").string()}),
                          entry("twin", {"--tools", "3"}),
                      }))
            .has_value());
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{{"twin", 1, {ServerState::Running}},
                                          {"twin", 3, {ServerState::Running}}}));
    // The pid has to be read while the child is registered and running; only the first twin writes
    // a report.
    const pid_t first = reported_pid(file("first"));
    EXPECT_TRUE(manager.remove_server("twin").has_value());
    // There is no waiting here, so remove_server must have collected the child before it returned.
    // A zombie would not count as gone.
    EXPECT_TRUE(process_gone(first)) << "killed and waited for";
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{{"twin", 3, {ServerState::Running}}}));
    EXPECT_EQ(outcome(manager.remove_server("ghost")), "Server 'ghost' not found");
    // The refused removal of 'ghost' came after this line was logged, so its being last shows that
    // the refusal logs nothing.
    EXPECT_EQ(mcp_lines(capture_).back(), "INFO MCP server 'twin' removed");
}

// mcp_vindo stands in both directories with different tool counts, so the count 1 proves that the
// copy beside the executable was run. mcp_nimbra is only in the home directory, which shows that
// the search is made for each program separately.
TEST_F(McpManagerTest, DefaultServersAreFoundBesideTheExecutableFirst) {
    const DefaultLocations where{file("exe"), file("home") / "nimbra" / "bin"};
    testing::write_fake_script(*where.executable_dir / "mcp_vindo", {"--tools", "1"});
    testing::write_fake_script(*where.home_bin / "mcp_vindo", {"--tools", "2"});
    testing::write_fake_script(*where.home_bin / "mcp_nimbra",
                               {"--report", file("nimbra.json").string()});
    // One variable to be passed, one whose value is refused because the byte ff never occurs in
    // UTF-8, and one that the defaults do not hand on.
    const config::MapEnvironment env(
        {{"NIMBRA_LLM_MODEL", "small"}, {"NIMBRA_SERVICES", "\xff"}, {"OTHER", "not passed"}});
    McpManager manager;
    manager.load_defaults(where, env);
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{{"mcp_vindo", 1, {ServerState::Running}},
                                          {"mcp_nimbra", 0, {ServerState::Running}}}));
    const json nimbra_env = testing::read_report(file("nimbra.json")).at("env");
    EXPECT_EQ(nimbra_env.at("NIMBRA_LLM_MODEL"), "small");
    // Only the variable is left out; the server itself still starts, as the list above shows.
    EXPECT_FALSE(nimbra_env.contains("NIMBRA_SERVICES")) << "not valid UTF-8";
    EXPECT_FALSE(nimbra_env.contains("OTHER"));
    EXPECT_EQ(mcp_lines(capture_), (std::vector<std::string>{
                                       "INFO MCP 'mcp_vindo': discovered 1 tools",
                                       "INFO Default MCP server 'mcp_vindo' started",
                                       "INFO MCP 'mcp_nimbra': discovered 0 tools",
                                       "INFO Default MCP server 'mcp_nimbra' started",
                                   }));

    // Loaded again: both names are taken.
    capture_.clear();
    // The names are checked before anything is started, so a second load adds no record and no
    // child.
    manager.load_defaults(where, env);
    EXPECT_EQ(mcp_lines(capture_),
              (std::vector<std::string>{
                  "INFO MCP server 'mcp_vindo' already loaded, skipping default",
                  "INFO MCP server 'mcp_nimbra' already loaded, skipping default",
              }));
    EXPECT_EQ(manager.list_servers().size(), 2u);
}

// Covers three failures: a program found nowhere, one that runs but answers with something other
// than JSON, and one that is found but can't be run.
TEST_F(McpManagerTest, DefaultServersThatAreMissingOrFail) {
    const config::MapEnvironment env;
    {
        McpManager manager;
        // Either location may be absent or point to a directory that does not exist; both mean
        // "not found", with a warning for each program.
        manager.load_defaults(DefaultLocations{file("none"), std::nullopt}, env);
        EXPECT_TRUE(manager.list_servers().empty());
    }
    const fs::path bin = file("bin");
    testing::write_fake_script(bin / "mcp_vindo", {"--banner", "hello"});
    // A directory of the program's name satisfies the search, so there is no "not found" for it,
    // but running it is refused with "Permission denied".
    fs::create_directories(bin / "mcp_nimbra");
    McpManager manager;
    manager.load_defaults(DefaultLocations{std::nullopt, bin}, env);
    const std::string failure = "parse response: expected value at line 1 column 1";
    // The capture was not cleared, so the first two lines come from the manager in the block above
    // and the other three from this one.
    EXPECT_EQ(mcp_lines(capture_),
              (std::vector<std::string>{
                  "WARN Default MCP binary 'mcp_vindo' not found in exe dir or ~/nimbra/bin",
                  "WARN Default MCP binary 'mcp_nimbra' not found in exe dir or ~/nimbra/bin",
                  "WARN MCP 'mcp_vindo': initialize failed: " + failure,
                  "INFO Default MCP server 'mcp_vindo' started",
                  "WARN Default MCP server 'mcp_nimbra' failed to start: spawn '" +
                      (bin / "mcp_nimbra").string() + "': Permission denied",
              }));
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{{"mcp_vindo", 0, {ServerState::Error, failure}}}));
}

// The order of calls matters: the configuration file is loaded first, and load_defaults then skips
// the names it finds taken. The 4 tools identify the configured server, and the absent report
// shows that the default program never ran.
TEST_F(McpManagerTest, AConfiguredNameKeepsTheDefaultOut) {
    const fs::path bin = file("bin");
    testing::write_fake_script(bin / "mcp_vindo", {"--report", file("default").string()});
    McpManager manager;
    ASSERT_TRUE(load(manager, config_text({entry("mcp_vindo", {"--tools", "4"})})).has_value());
    manager.load_defaults(DefaultLocations{std::nullopt, bin}, config::MapEnvironment());
    EXPECT_TRUE(capture_.contains("MCP server 'mcp_vindo' already loaded, skipping default"));
    EXPECT_EQ(manager.list_servers(),
              (std::vector<McpServerInfo>{{"mcp_vindo", 4, {ServerState::Running}}}));
    EXPECT_FALSE(fs::exists(file("default")));
}

TEST_F(McpManagerTest, RefreshAsksOnlyServersNotInError) {
    McpManager manager;
    ASSERT_TRUE(manager.spawn_server(fake("steady", {"--tools", "2"})).has_value());
    // The greeting and the first listing use up the two requests this child answers, so it starts
    // well and ends at the refresh.
    ASSERT_TRUE(
        manager.spawn_server(fake("ends", {"--tools", "3", "--exit-after", "2"})).has_value());
    const fs::path broken_record = file("broken");
    // The banner fails the greeting, which puts this server in error from the start. Its record
    // shows later whether anything more was sent to it.
    ASSERT_TRUE(
        manager.spawn_server(fake("broken", {"--banner", "x", "--record", broken_record.string()}))
            .has_value());
    capture_.clear();

    // The 2 matches the tools of 'steady' alone. The 3 that 'ends' keeps from its first listing
    // are not in it, though they stay listed and count in the health below.
    EXPECT_EQ(manager.refresh(), 2u);
    const std::string ended = "parse response: EOF while parsing a value at line 1 column 0";
    EXPECT_EQ(mcp_lines(capture_),
              (std::vector<std::string>{"ERROR MCP 'ends': refresh failed: " + ended}));
    const std::vector<McpServerInfo> after = {
        {"steady", 2, {ServerState::Running}},
        {"ends", 3, {ServerState::Error, ended}},
        {"broken", 0, {ServerState::Error, "parse response: expected value at line 1 column 1"}},
    };
    EXPECT_EQ(manager.list_servers(), after) << "a failed refresh keeps the old tools";

    capture_.clear();
    // 'ends' is in error by now and is passed over like 'broken', so nothing is logged a second
    // time.
    EXPECT_EQ(manager.refresh(), 2u);
    EXPECT_TRUE(mcp_lines(capture_).empty());
    EXPECT_EQ(manager.list_servers(), after);
    // The listing is not requested after a failed greeting either, so the text is absent from the
    // whole life of this child.
    EXPECT_EQ(read_text(broken_record).find("tools/list"), std::string::npos)
        << "never asked again";
    // 2 and 3 and 0 tools: those of a server in error are still counted.
    EXPECT_EQ(manager.health(), json::parse(R"({"server_count":3,"status":"ok","tool_count":5})"));

    EXPECT_TRUE(manager.remove_server("steady").has_value());
    // With no running server left among those registered the status is "degraded", and the 3 tools
    // are the old ones of 'ends'.
    EXPECT_EQ(manager.health(),
              json::parse(R"({"server_count":2,"status":"degraded","tool_count":3})"));
}

TEST_F(McpManagerTest, ASilentChildTimesOutAndIsNeverAskedAgain) {
    McpManager manager(ManagerOptions{.reply_limit = std::chrono::milliseconds(100)});
    // The addition succeeds although the greeting times out: only a failed start of the process
    // makes it fail. The child swallows even its first request.
    ASSERT_TRUE(manager.add_server(fake("mute", {"--silent-after", "0"})).has_value());
    const std::string timed_out = "stdout read: no reply within 100 ms";
    const std::vector<McpServerInfo> listed = {{"mute", 0, {ServerState::Error, timed_out}}};
    const std::vector<std::string> logged = {"WARN MCP 'mute': initialize failed: " + timed_out};
    EXPECT_EQ(manager.list_servers(), listed);
    EXPECT_EQ(mcp_lines(capture_), logged);
    // Asked again, it would time out again and be logged: a late reply of the first request
    // would otherwise be taken for the answer to this one.
    EXPECT_EQ(manager.refresh(), 0u);
    EXPECT_EQ(manager.list_servers(), listed);
    // The capture was not cleared, so an unchanged list means the refresh logged nothing.
    EXPECT_EQ(mcp_lines(capture_), logged);
}

TEST_F(McpManagerTest, AdditionsKeepNamesUnique) {
    McpManager manager;
    ASSERT_TRUE(manager.add_server(fake("taken", {"--exit-at-once"})).has_value());
    // Only the state is compared. The text would depend on whether the child ended before or after
    // the request was written to it.
    EXPECT_EQ(manager.list_servers().front().status.state, ServerState::Error);
    const fs::path report = file("second");
    EXPECT_EQ(outcome(manager.add_server(fake("taken", {"--report", report.string()}))),
              "Server 'taken' already exists")
        << "also while the first is in error";
    EXPECT_FALSE(fs::exists(report)) << "nothing started";
    // A failed start gives the caller the error and leaves no record, so the count below stays at
    // 1.
    EXPECT_EQ(outcome(manager.add_server(McpServerConfig{"absent", "/nonexistent/mcp", {}, {}})),
              "spawn '/nonexistent/mcp': No such file or directory");
    EXPECT_EQ(manager.list_servers().size(), 1u);

    // Two additions of one name at once: one wins, whichever order they run in.
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> threads;
    for (std::string& result : outcomes) {
        threads.emplace_back([&] {
            // The delay stretches the winner's exchange, so the other addition is likely to arrive
            // while it is still under way.
            result =
                outcome(manager.add_server(fake("racer", {"--delay-ms", "20", "--tools", "1"})));
        });
    }
    for (auto& thread : threads) thread.join();
    // Which thread wins is open, so the order is made fixed: "S" sorts before "o".
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Server 'racer' already exists", "ok"}));
    EXPECT_EQ(manager.list_servers().size(), 2u);
}

// A shutdown has to break off a refresh that is waiting for a reply, and must leave no child
// behind, whether idle or in the middle of an exchange.
TEST_F(McpManagerTest, ShutdownCutsExchangesShortAndKillsEveryChild) {
    std::vector<pid_t> pids;
    testing::RecordPipe record(file("record.fifo"));
    // The limit is far longer than the test should take, so the refresh can only end early through
    // the shutdown. The pointer lets the test choose when the manager is destroyed.
    auto manager =
        std::make_unique<McpManager>(ManagerOptions{.reply_limit = std::chrono::seconds(30)});
    for (const char* name : {"one", "two"}) {
        ASSERT_TRUE(manager->spawn_server(fake(name, {"--stay", "--report", file(name).string()}))
                        .has_value());
        pids.push_back(reported_pid(file(name)));
    }
    // Two answered requests carry this child through its start; the next one, sent by the refresh,
    // gets no reply.
    ASSERT_TRUE(
        manager
            ->spawn_server(fake("hangs", {"--silent-after", "2", "--record", record.path().string(),
                                          "--report", file("hangs").string()}))
            .has_value());
    pids.push_back(reported_pid(file("hangs")));
    // Takes the three lines of the start out of the pipe: initialize, the initialized notification
    // and tools/list. The next line can then only come from the refresh.
    record.read_lines(3);

    // The refresh blocks on the silent child, so it needs a thread of its own.
    std::thread refreshing([&] { manager->refresh(); });
    // The refresh has reached the silent child once its request was recorded.
    EXPECT_NE(record.read_lines(1).find("tools/list"), std::string::npos);
    manager->shutdown();
    refreshing.join();
    EXPECT_TRUE(capture_.contains(
        "MCP 'hangs': refresh failed: stdout read: the MCP manager is shutting down"));
    for (const pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_TRUE(manager->list_servers().empty());
    // After a shutdown a new child would have nobody to end it, so starting one is refused.
    EXPECT_EQ(outcome(manager->spawn_server(fake("late", {}))),
              "spawn '" + kFakeMcp + "': the MCP manager is shut down");
    manager.reset();

    // Releasing the manager does the same.
    pids.clear();
    manager = std::make_unique<McpManager>();
    ASSERT_TRUE(manager->spawn_server(fake("three", {"--stay", "--report", file("three").string()}))
                    .has_value());
    const pid_t three = reported_pid(file("three"));
    // No shutdown is called this time; the destructor alone must kill the child and collect it.
    manager.reset();
    EXPECT_TRUE(process_gone(three));
}

}  // namespace
}  // namespace trevalo::mcp
