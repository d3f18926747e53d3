// The MCP admin methods through the binary, with the fake tool server as the gateway's children:
// the methods and their refusals, the configuration file and the default servers at start-up,
// REST traffic while a child keeps a refresh waiting, what a child inherits, and that no child
// outlives the gateway.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/admin/admin_gateway.hpp"
#include "support/fake_mcp.hpp"

namespace trevalo::e2e::admin {
namespace {

using nlohmann::json;
using trevalo::testing::kFakeMcp;
using trevalo::testing::process_gone;
using trevalo::testing::reported_pid;

// Starts a scripted tool server as a child of the gateway and checks what the admin methods, the
// log and the operating system say about it. The arguments given to the child choose its
// behaviour, such as how many tools it offers, when it falls silent or whether it stays after its
// input ends. Through a report file the child tells the tests its process id, arguments and
// environment, which lets them look at the process itself. The same description of a server serves
// as parameters of mcp.add_server and as an entry of the configuration file.
json fake(const std::string& name, const std::vector<json>& args) {
    return json{{"name", name}, {"command", kFakeMcp}, {"args", args}};
}

// A raw POST /rpc with the static token, for requests sent side by side.
std::string rpc_request(const std::string& method, const json& params) {
    // Content-Length is the byte size of the dumped text, so the body is built first. The bearer
    // header brings its own line end, which is why none is added after it below.
    const std::string body =
        json{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}, {"params", params}}.dump();
    return "POST /rpc HTTP/1.1\r\nHost: x\r\n" + AdminGateway::bearer(kStaticToken) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Gives null when the reply has no error, so a call that unexpectedly succeeds shows up as a
// failed comparison and not as an exception. The reply has to be a JSON object, since value()
// throws on other types.
json error_of(const json& reply) {
    return reply.value("error", json());
}

TEST(McpAdminE2E, WithoutServersEveryListIsEmpty) {
    AdminGateway gateway;
    // The search for the default server came up empty, which explains the empty lists below;
    // start-up goes on without it.
    EXPECT_TRUE(gateway.server().wait_for_line(
        "nimbra_trevalo_lib::mcp: Default MCP binary 'mcp_vindo' not found in exe dir or "
        "~/nimbra/bin"));
    EXPECT_EQ(gateway.result("mcp.list_servers"), json::parse(R"({"count":0,"servers":[]})"));
    EXPECT_EQ(gateway.result("mcp.list_tools", json{{"ignored", 1}}),
              json::parse(R"({"count":0,"tools":[]})"));
    EXPECT_EQ(gateway.result("mcp.refresh"), json::parse(R"({"success":true,"tool_count":0})"));
    EXPECT_EQ(gateway.result("mcp.health"),
              json::parse(R"({"server_count":0,"status":"no_servers","tool_count":0})"));
}

TEST(McpAdminE2E, RefusedParamsChangeNothing) {
    AdminGateway gateway;
    struct Case {
        const char* method;
        json params;
        json error;
    };
    // Parameters that are no object count as having no name, and the name is checked before the
    // command. Wrong parameters give -32602, whereas a well-formed request that cannot be carried
    // out, such as an unknown program or server, gives -32603.
    const std::vector<Case> cases = {
        {"mcp.add_server", json::array({"a", kFakeMcp}),
         rpc_error(-32602, "'name' parameter required")},
        {"mcp.add_server", json{{"name", 5}, {"command", kFakeMcp}},
         rpc_error(-32602, "'name' parameter required")},
        {"mcp.add_server", json{{"name", "a"}}, rpc_error(-32602, "'command' parameter required")},
        {"mcp.add_server", json{{"name", "a"}, {"command", 7}},
         rpc_error(-32602, "'command' parameter required")},
        {"mcp.add_server", json{{"name", "a"}, {"command", "no-such-mcp-program"}},
         rpc_error(-32603, "spawn 'no-such-mcp-program': No such file or directory")},
        {"mcp.remove_server", json::object(), rpc_error(-32602, "'name' parameter required")},
        {"mcp.remove_server", json{{"name", 1}}, rpc_error(-32602, "'name' parameter required")},
        {"mcp.remove_server", json{{"name", "ghost"}},
         rpc_error(-32603, "Server 'ghost' not found")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(gateway.call(c.method, c.params)), c.error)
            << c.method << " " << c.params.dump();
    }
    // A program that could not be started leaves no entry behind, unlike one that starts and then
    // ends, which the next test adds.
    EXPECT_EQ(gateway.result("mcp.list_servers").at("count"), 0);
}

TEST(McpAdminE2E, AddListRefreshAndRemove) {
    AdminGateway gateway;
    const auto report = gateway.sandbox().root() / "files.json";
    // The list and the environment hold values that are not text on purpose: 5 and null among the
    // arguments and 5 for MCP_BAD. They are left out without an error, so the child sees "last"
    // directly after the report path.
    const json started = gateway.result(
        "mcp.add_server",
        json{{"name", "files"},
             {"command", kFakeMcp},
             {"args", {"--tools", "2", "--report", report.string(), 5, nullptr, "last"}},
             {"env", {{"MCP_GOOD", "yes"}, {"MCP_BAD", 5}}}});
    EXPECT_EQ(started, json::parse(R"({"name":"files","success":true})"));
    const json seen = trevalo::testing::read_report(report);
    EXPECT_EQ(seen.at("args"), json({"--tools", "2", "--report", report.string(), "last"}));
    EXPECT_EQ(seen.at("env").at("MCP_GOOD"), "yes");
    EXPECT_FALSE(seen.at("env").contains("MCP_BAD"));

    // Returns the raw reply, so that the order of the keys is checked too; result() gives parsed
    // JSON, where it does not count.
    const auto body = [&](const std::string& method) {
        return gateway
            .post_rpc(json{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}}.dump(),
                      AdminGateway::bearer(kStaticToken))
            .body;
    };
    EXPECT_EQ(body("mcp.list_servers"),
              R"({"jsonrpc":"2.0","id":1,"result":{"count":1,"servers":)"
              R"([{"name":"files","status":"running","tool_count":2}]}})");
    // A tool is listed under the server's name, an underscore and its own name, so "tool1" of
    // "files" becomes "files_tool1", with both parts also given separately.
    EXPECT_EQ(body("mcp.list_tools"), R"({"jsonrpc":"2.0","id":1,"result":{"count":2,"tools":[)"
                                      R"({"description":"Tool 1","name":"files_tool1",)"
                                      R"("original_name":"tool1","server":"files"},)"
                                      R"({"description":"Tool 2","name":"files_tool2",)"
                                      R"("original_name":"tool2","server":"files"}]}})");

    // A program that ends at once is registered all the same, in error and without tools.
    EXPECT_EQ(gateway.result("mcp.add_server", fake("quits", {"--exit-at-once"})),
              json::parse(R"({"name":"quits","success":true})"));
    // Servers are listed in the order they were added, so the failed one is at index 1.
    const json servers = gateway.result("mcp.list_servers").at("servers");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].at("name"), "quits");
    EXPECT_EQ(servers[1].at("tool_count"), 0);
    EXPECT_TRUE(servers[1].at("status").get<std::string>().starts_with("error: "));
    // One server in error does not lower the status as long as another offers tools. After "files"
    // is removed below, one server and no tools are left, and the status becomes "degraded".
    EXPECT_EQ(gateway.result("mcp.health"),
              json::parse(R"({"server_count":2,"status":"ok","tool_count":2})"));
    EXPECT_EQ(error_of(gateway.call("mcp.add_server", fake("quits", {"--tools", "1"}))),
              rpc_error(-32603, "Server 'quits' already exists"))
        << "also while the first is in error";
    // The failed server adds nothing to the count and does not make the refresh fail.
    EXPECT_EQ(gateway.result("mcp.refresh"), json::parse(R"({"success":true,"tool_count":2})"));

    // Taken from the report before the removal, so that the check below looks at exactly the
    // process that served "files".
    const pid_t files = reported_pid(report);
    EXPECT_EQ(gateway.result("mcp.remove_server", json{{"name", "files"}}),
              json::parse(R"({"name":"files","success":true})"));
    EXPECT_TRUE(process_gone(files));
    EXPECT_TRUE(
        gateway.server().wait_for_line("nimbra_trevalo_lib::mcp: MCP server 'files' removed"));
    EXPECT_EQ(gateway.result("mcp.health"),
              json::parse(R"({"server_count":1,"status":"degraded","tool_count":0})"));
}

TEST(McpAdminE2E, StartUpLoadsTheFileAndTheDefaults) {
    // Lays out the files before the server starts: two scripts in the home directory's nimbra/bin,
    // where the default servers are looked for, and a configuration file in the work directory,
    // where the relative path given to the server leads.
    const auto prepare = [](const Sandbox& sandbox) {
        const auto bin = sandbox.home() / "nimbra" / "bin";
        trevalo::testing::write_fake_script(bin / "mcp_vindo", {"--tools", "1"});
        trevalo::testing::write_fake_script(
            bin / "mcp_nimbra", {"--report", (sandbox.root() / "nimbra.json").string()});
        // The stream is a temporary that ends with this statement, so the file is written and
        // closed before the server reads it.
        std::ofstream(sandbox.work() / "mcp.json")
            << json{{"mcpServers", {fake("from-file", {"--tools", "3"})}}}.dump();
    };
    AdminGateway gateway(
        {.environment = {{"MCP_CONFIG_PATH", "mcp.json"}, {"NIMBRA_LLM_MODEL", "small"}},
         .prepare = prepare});
    auto& server = gateway.server();
    EXPECT_TRUE(server.wait_for_line("nimbra_trevalo_server: MCP servers loaded from mcp.json"));
    EXPECT_TRUE(
        server.wait_for_line("nimbra_trevalo_lib::mcp: Default MCP server 'mcp_nimbra' started"));
    // The order is part of the check: servers from the file come first, then the defaults. A
    // server without tools still counts as running.
    EXPECT_EQ(gateway.result("mcp.list_servers").at("servers"),
              json::parse(R"([{"name":"from-file","status":"running","tool_count":3},)"
                          R"({"name":"mcp_vindo","status":"running","tool_count":1},)"
                          R"({"name":"mcp_nimbra","status":"running","tool_count":0}])"));
    // The variable was set for the gateway only, so finding it in the report shows that it was
    // passed on to the child.
    EXPECT_EQ(trevalo::testing::read_report(gateway.sandbox().root() / "nimbra.json")
                  .at("env")
                  .at("NIMBRA_LLM_MODEL"),
              "small");
    // A default server can be removed like any other. Of the 3 + 1 + 0 tools, 3 remain.
    EXPECT_EQ(gateway.result("mcp.remove_server", json{{"name", "mcp_vindo"}}),
              json::parse(R"({"name":"mcp_vindo","success":true})"));
    EXPECT_EQ(gateway.result("mcp.health"),
              json::parse(R"({"server_count":2,"status":"ok","tool_count":3})"));
}

TEST(McpAdminE2E, AFileThatCannotBeReadLeavesStartUpGoing) {
    // The path names a file that does not exist. The failure is logged, and the server still
    // answers with an empty list.
    AdminGateway gateway({.environment = {{"MCP_CONFIG_PATH", "missing.json"}}});
    EXPECT_TRUE(gateway.server().wait_for_line(
        "nimbra_trevalo_server: Failed to load MCP config: read config missing.json: No such file "
        "or directory"));
    EXPECT_EQ(gateway.result("mcp.list_servers").at("count"), 0);
}

TEST(McpAdminE2E, RestAnswersWhileARefreshWaitsForASilentChild) {
    // One worker thread: a refresh blocking it would leave nobody to answer.
    AdminGateway gateway({.environment = {{"TREVALO_WORKER_THREADS", "1"}}});
    const auto root = gateway.sandbox().root();
    // Created before the child is started, because the child is given its path as the place to
    // copy received messages to.
    trevalo::testing::RecordPipe record(root / "received.fifo");
    ASSERT_EQ(gateway.result("mcp.add_server", fake("mute", {"--silent-after", "2", "--record",
                                                             record.path().string(), "--report",
                                                             (root / "mute.json").string()})),
              json::parse(R"({"name":"mute","success":true})"));
    // Takes the three messages sent while the server was being added out of the pipe, so that the
    // next line read belongs to the refresh.
    record.read_lines(3);

    // A connection of its own, on which the request is sent without reading the reply, leaves the
    // test free to make other calls meanwhile.
    http::testing::Client refreshing(gateway.sandbox().rpc_socket());
    refreshing.send(rpc_request("mcp.refresh", json::object()));
    // Blocks until the request has reached the child. From here on the refresh is known to be
    // waiting, so the calls below really overlap with it.
    EXPECT_NE(record.read_lines(1).find("tools/list"), std::string::npos)
        << "the refresh waits for the child's reply";

    EXPECT_EQ(gateway.rest("GET", "/health").status, 200);
    EXPECT_EQ(gateway.result("health"), json::parse(R"({"status":"ok"})"));
    // With a time-out of 0, poll returns at once, and 0 means that no reply byte has arrived.
    // Without this check the two answers above could have come after the refresh had ended.
    pollfd pending{refreshing.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the refresh is still waiting";

    // The child's end ends the wait.
    ::kill(reported_pid(root / "mute.json"), SIGKILL);
    const auto reply = refreshing.read_reply();
    ASSERT_TRUE(reply);
    // The refresh itself succeeds although its one child died. The failure appears in the server's
    // status below, where the end of the child's output is reported as an empty reply that does
    // not parse.
    EXPECT_EQ(json::parse(reply->body).at("result"),
              json::parse(R"({"success":true,"tool_count":0})"));
    EXPECT_EQ(gateway.result("mcp.list_servers").at("servers"),
              json::parse(R"([{"name":"mute","status":"error: parse response: EOF while parsing )"
                          R"(a value at line 1 column 0","tool_count":0}])"));
}

TEST(McpAdminE2E, TwoAdditionsOfOneNameRegisterOneServer) {
    AdminGateway gateway;
    // The delay of 50 ms keeps the first addition busy for a while, which makes it likely that the
    // second arrives before the name is registered.
    const std::string request =
        rpc_request("mcp.add_server", fake("twin", {"--delay-ms", "50", "--tools", "1"}));
    http::testing::Client first(gateway.sandbox().rpc_socket());
    http::testing::Client second(gateway.sandbox().rpc_socket());
    // Both requests are sent before either reply is read; otherwise the additions would simply run
    // one after the other.
    first.send(request);
    second.send(request);
    std::vector<std::string> outcomes;
    for (auto* client : {&first, &second}) {
        const auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        const json body = json::parse(reply->body);
        outcomes.push_back(body.contains("result") ? body.at("result").dump()
                                                   : body.at("error").dump());
    }
    // Either request may win, so the outcomes are sorted before comparing. The error comes first
    // because its text starts with "code", which sorts before "name".
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            R"({"code":-32603,"message":"Server 'twin' already exists"})",
                            R"({"name":"twin","success":true})",
                        }));
    EXPECT_EQ(gateway.result("mcp.list_servers").at("count"), 1);
}

TEST(McpAdminE2E, AChildGetsOnlyItsStandardStreams) {
    AdminGateway gateway;
    const auto report = gateway.sandbox().root() / "probe.json";
    gateway.result("mcp.add_server", fake("probe", {"--report", report.string()}));
    const pid_t pid = reported_pid(report);
    // Any further number would be a descriptor passed on from the gateway, such as a socket or
    // another child's pipe.
    EXPECT_EQ(trevalo::testing::open_descriptors(pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
    // Ignored and blocked signals survive the start of a new program, so the gateway's own
    // settings would reach the child unless they were put back. The kernel shows both masks here
    // in hexadecimal.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // SIGPIPE (13) is bit 12 of the masks; the gateway itself ignores it.
        if (line.starts_with("SigIgn:")) {
            // Skips the 7 characters of the label; stoull passes over the tab after it. Signal n
            // is bit n - 1, so the tested value is 0x1000.
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ULL << 12), 0u) << line;
        }
        if (line.starts_with("SigBlk:")) {
            // The whole mask has to be zero, as a blocked signal such as SIGTERM would stay
            // pending in the child.
            EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
        }
    }
}

TEST(McpAdminE2E, NoChildOutlivesTheGateway) {
    // Orphans of the gateway come to this process, which can then wait for them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Returns the child's process id, read from its report while the gateway is still running.
    const auto start_child = [](AdminGateway& gateway) {
        const auto report = gateway.sandbox().root() / "stays.json";
        gateway.result("mcp.add_server", fake("stays", {"--stay", "--report", report.string()}));
        return reported_pid(report);
    };
    {
        AdminGateway gateway;
        const pid_t child = start_child(gateway);
        // An orderly stop: the gateway gets the chance to end its children and has to exit with 0.
        EXPECT_EQ(gateway.stop(SIGTERM), 0);
        // An orphan would have been handed to this process, and waitpid would return 0 or its id.
        // The result -1 means that there is no such child here.
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the gateway collected it itself";
        EXPECT_TRUE(process_gone(child));
    }
    {
        AdminGateway gateway;
        const pid_t child = start_child(gateway);
        // SIGKILL leaves the gateway no chance to clean up, so the child's end cannot depend on
        // code run at shutdown. The expected status is 128 + 9 = 137.
        EXPECT_EQ(gateway.stop(SIGKILL), 128 + SIGKILL);
        const bool ended = trevalo::testing::wait_for_exit(child);
        // Ends a child that is still there, so that a failing test leaves no process behind and
        // the blocking waitpid below returns.
        if (!ended) ::kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "killed with its parent, though it never ends by itself";
        // Collects the dead child. Getting its id back proves that it had passed to this process
        // and had not been collected before.
        EXPECT_EQ(::waitpid(child, nullptr, 0), child) << "left to this process";
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace trevalo::e2e::admin
