// The server binary from the outside: its start-up lines, both sockets, the layers on the wire,
// shutdown on a signal and the exit status of a failed start.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "middleware/apikey.hpp"
#include "server_process.hpp"

namespace trevalo::e2e {
namespace {

// Runs the server binary end to end: a test lays out a Sandbox, adjusts the environment map taken
// from it, starts a ServerProcess and judges it by its log lines, its HTTP replies, the files it
// leaves and its exit status. The sandbox is declared before the process, so on an early return
// the destructor kills and reaps the server while its folder still exists. Anything the server
// should find at start-up, such as an issued key, a .env file or a blocked path, has to be put in
// place before the ServerProcess is constructed. Tests of a running server wait for the REST
// socket line before they connect, and wait_exit must come before standard error is examined,
// because that call is what collects it.
constexpr std::string_view kHealth =
    R"({"service":"nimbra_trevalo_server","status":"ok","version":"0.1.0"})";

// Issues a client key in the working directory's key store, before the server opens it.
std::string issue_key(const Sandbox& sandbox) {
    // The path lies in the server's working directory, where the server looks for its own
    // apikeys.db. The store is a local, so it is gone before the caller starts the process.
    auto store = middleware::ApiKeyManager::open((sandbox.work() / "apikeys.db").string());
    // EXPECT rather than ASSERT: the fatal macros return without a value and so do not compile in
    // a function that returns a string.
    EXPECT_TRUE(store.has_value());
    auto key = store->create("e2e", std::nullopt);
    EXPECT_TRUE(key.has_value());
    return key.value_or("");
}

// A socket that listens at `path` as another running server would; closed when destroyed.
class Listening {
  public:
    explicit Listening(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed first, because the memcpy below brings no terminator: the zero bytes after the
        // path end it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // Nothing here calls accept. The kernel completes connections to a listening socket by
        // itself until the backlog fills, so a client's connect succeeds as it would with a live
        // server.
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    // The object owns its descriptor; a copy would close the same number a second time.
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    // Closing does not unlink, so the socket file stays at its path and later connects to it are
    // refused. One test relies on this to produce a stale socket.
    ~Listening() { ::close(fd_); }

  private:
    int fd_ = -1;
};

// The server's descriptors above standard error that a child process would inherit.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
    std::vector<std::string> found;
    // fdinfo holds one file per open descriptor, named by its number, with the open flags inside;
    // the sibling directory fd holds links that tell what each one refers to.
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string fd = entry.path().filename().string();
        // The standard streams were set up to survive exec, so they would be reported every time.
        if (std::stoi(fd) <= 2) continue;
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            // "flags:\t02004002": octal, O_CLOEXEC is 02000000.
            if (line.starts_with("flags:") &&
                (std::stoul(line.substr(6), nullptr, 8) & 02000000) == 0) {
                // With flags 02004002 the mask leaves 02000000 and the descriptor is skipped; with
                // 04002 it leaves 0 and the descriptor is listed, along with its link target so
                // that a failure shows what leaked.
                found.push_back(
                    fd + " -> " +
                    std::filesystem::read_symlink(dir.parent_path() / "fd" / fd).string());
            }
        }
    }
    return found;
}

TEST(ServerE2E, StartsWithItsLinesInOrderAndServesBothSockets) {
    Sandbox sandbox;
    // Issued before the start so that the server opens a store that already holds the key, which
    // the /v1/models case with a 200 depends on.
    const std::string key = issue_key(sandbox);
    ServerProcess server(sandbox, sandbox.environment());
    ASSERT_TRUE(server.wait_until_serving()) << server.error_output();
    // Compares the whole list, so an extra, missing or reordered line from this target fails as
    // well. The RPC line comes before the REST line, which is why waiting for the latter is
    // enough.
    EXPECT_EQ(server.messages(),
              (std::vector<std::string>{
                  "nimbra_trevalo_server: Starting Nimbra Trevalo Server",
                  "nimbra_trevalo_server: Loaded configuration",
                  "nimbra_trevalo_server: Initialized 0 providers",
                  "nimbra_trevalo_server: Loaded 0 models",
                  "nimbra_trevalo_server: API key manager initialized",
                  "nimbra_trevalo_server: No admin credentials configured (ADMIN_TOKEN or "
                  "NIMBRA_SECRET): admin access is closed",
                  "nimbra_trevalo_server: RPC socket:  unix:" + sandbox.rpc_socket(),
                  "nimbra_trevalo_server: REST socket: unix:" + sandbox.rest_socket(),
              }));
    // messages() cuts the level off, so this goes to the raw lines. Index 5 is the sixth line, the
    // one about missing admin credentials; it matches the list above only while no other target
    // logs before it.
    EXPECT_NE(server.lines()[5].find(" WARN "), std::string::npos);

    const std::string bearer = "Authorization: Bearer " + key + "\r\n";
    struct Case {
        std::string name;
        // Chooses the socket: true for REST, false for RPC.
        bool rest;
        std::string request;
        int status;
        std::string body;  // checked when not empty
    };
    // Order matters for the metrics case: health and discovery requests come before it and it
    // still expects zero totals, so those must not be counted. POST /rpc appears twice to tell a
    // missing route from a closed one: 404 on the REST socket, 401 on the RPC socket.
    const std::vector<Case> cases = {
        {"rest health", true, get("/health"), 200, std::string(kHealth)},
        {"rpc health", false, get("/health"), 200, std::string(kHealth)},
        {"head health", true, "HEAD /health HTTP/1.1\r\n\r\n", 200, ""},
        {"rest discovery", true, get("/.well-known/nimbraservice.json"), 200,
         R"({"description":"OpenAI-compatible REST API for Trevalo","name":"nimbra_trevalo_server",)"
         R"("protocol":"rest","socket":"rest","title":"Trevalo REST API","version":"0.1.0"})"},
        {"metrics", true, get("/metrics"), 200,
         R"({"errors_total":0,"requests_total":0,"unique_ips":0})"},
        {"models without a key", true, get("/v1/models"), 401, ""},
        {"models with a disabled-looking key", true,
         get("/v1/models", "Authorization: Bearer sk-nope\r\n"), 401, ""},
        {"models with the issued key", true, get("/v1/models", bearer), 200, ""},
        {"rest has no admin route", true, "POST /rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404,
         ""},
        {"rest has no openrpc", true, get("/openrpc.json"), 404, ""},
        {"rpc has no metrics", false, get("/metrics"), 404, ""},
        {"rpc has no REST routes", false, get("/v1/models", bearer), 404, ""},
        {"rpc discovery", false, get("/.well-known/nimbraservice.json"), 200, ""},
        {"rpc openrpc", false, get("/openrpc.json"), 200, ""},
        {"rpc closed without admin credentials", false,
         "POST /rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 401, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply =
            request(c.rest ? sandbox.rest_socket() : sandbox.rpc_socket(), c.request);
        // Fatal, since the checks below dereference the reply.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply->body, c.body);
        }
    }
    // Listeners, connections, the key store and whatever the libraries opened: nothing leaks
    // into a child process.
    Client open_connection(sandbox.rest_socket());
    open_connection.send(get("/health"));
    // Having the reply proves that the server accepted this connection, so its descriptor is open
    // while the next line scans /proc.
    ASSERT_TRUE(open_connection.read_reply());
    // Compared with an empty vector instead of calling empty(), so that a failure prints the
    // descriptors found.
    EXPECT_EQ(inheritable_descriptors(server.pid()), std::vector<std::string>{});
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
}

TEST(ServerE2E, EachSignalShutsDownCleanlyWithConnectionsStillOpen) {
    for (const int number : {SIGINT, SIGTERM}) {
        const std::string name = number == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        Sandbox sandbox;
        const std::string key = issue_key(sandbox);
        auto environment = sandbox.environment();
        // The http_trace target logs request URIs, which the wait below needs. messages() keeps
        // only lines that name the server's target.
        environment["TREVALO_LOG"] = "nimbra_trevalo_server=info,http_trace=debug";
        ServerProcess server(sandbox, environment);
        ASSERT_TRUE(server.wait_until_serving()) << server.error_output();
        // Checked now so that their absence after the exit proves the server removed them.
        ASSERT_TRUE(std::filesystem::exists(sandbox.rpc_socket()));
        ASSERT_TRUE(std::filesystem::exists(sandbox.rest_socket()));

        // One idle keep-alive connection, one request whose body never completes.
        Client idle(sandbox.rest_socket());
        idle.send(get("/health"));
        ASSERT_TRUE(idle.read_reply());
        Client in_flight(sandbox.rest_socket());
        // Announces 100 bytes and sends one, so the request is still waiting for its body when the
        // signal arrives.
        in_flight.send("POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer " + key +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
        // Without this wait the signal could overtake the request, and the test would no longer
        // cover one in flight.
        ASSERT_TRUE(server.wait_for_line("uri=/v1/chat/completions"));

        server.signal(number);
        EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
        const auto messages = server.messages();
        ASSERT_GE(messages.size(), 2u);
        // The last two messages are the shutdown pair, in this order; whatever was logged earlier
        // is ignored.
        EXPECT_EQ(messages[messages.size() - 2],
                  "nimbra_trevalo_server: Received " + name + ", shutting down gracefully...");
        EXPECT_EQ(messages.back(), "nimbra_trevalo_server: Shutting down, cleaning up sockets...");
        EXPECT_EQ(server.error_output(), "");
        EXPECT_FALSE(std::filesystem::exists(sandbox.rpc_socket()));
        EXPECT_FALSE(std::filesystem::exists(sandbox.rest_socket()));
        EXPECT_TRUE(idle.closed_without_data());
        EXPECT_TRUE(in_flight.closed_without_data()) << "a request in flight gets no reply";
    }
}

TEST(ServerE2E, FilesLeftAtTheSocketPathsAreReplacedAndDotEnvPicksTheDirectory) {
    Sandbox sandbox;
    // NIMBRA_SOCKET_DIR from the working directory's .env file.
    const auto elsewhere = sandbox.root() / "from-dotenv";
    // Overwrites the empty .env that Sandbox created.
    std::ofstream(sandbox.work() / ".env") << "NIMBRA_SOCKET_DIR=" << elsewhere.string() << "\n";
    auto environment = sandbox.environment();
    // Dropped from the process environment so that the .env file is the only place the directory
    // can come from.
    environment.erase("NIMBRA_SOCKET_DIR");
    const std::string rpc = (elsewhere / "nimbra_trevalo/rpc.sock").string();
    const std::string rest = (elsewhere / "nimbra_trevalo/rest.sock").string();
    std::filesystem::create_directories(elsewhere / "nimbra_trevalo");
    // An ordinary file at the RPC path and a dead socket at the REST path: two kinds of leftover,
    // one for each socket.
    std::ofstream(rpc) << "left over";
    { Listening gone(rest); }  // a socket whose server has gone

    ServerProcess server(sandbox, environment);
    ASSERT_TRUE(server.wait_until_serving()) << server.error_output();
    // The search starts again at the first line, so it finds the line already read and checks its
    // full path.
    EXPECT_TRUE(server.wait_for_line("REST socket: unix:" + rest));
    for (const auto& path : {rpc, rest}) {
        const auto reply = request(path, get("/health"));
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->body, kHealth);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
}

TEST(ServerE2E, AFailedStartExitsWithStatusOneAndTheErrorReport) {
    struct Case {
        std::string name;
        // Prepares the sandbox and the environment; returns what standard error must start with.
        std::function<std::string(const Sandbox&, std::map<std::string, std::string>&)> setup;
        std::string contains;  // also in standard error, when not empty
        bool bound;            // the sockets were bound before it failed
    };
    const std::vector<Case> cases = {
        {"invalid configuration",
         [](const Sandbox&, auto& env) {
             // Fails on the configuration alone, before a socket is bound.
             env["ROUTING_STRATEGY"] = "bogus";
             return std::string("Error: Invalid routing strategy: bogus\n");
         },
         "", false},
        {"models file that cannot be read",
         [](const Sandbox& box, auto& env) {
             // A regular file used as a parent directory makes the path below it impossible to
             // open, whatever the user's permissions.
             std::ofstream(box.root() / "plain") << "x";
             const std::string path = (box.root() / "plain/models.yml").string();
             env["MODELS_CONFIG_PATH"] = path;
             return "Error: Failed to read config file: " + path + "\n\nCaused by:\n    ";
         },
         "", false},
        {"socket directory below a regular file",
         [](const Sandbox& box, auto& env) {
             std::ofstream(box.root() / "plain") << "x";
             env["NIMBRA_SOCKET_DIR"] = (box.root() / "plain").string();
             return std::string("Error: ");
         },
         "", false},
        {"a directory at the REST socket path",
         [](const Sandbox& box, auto&) {
             // Also creates the parent directory. RPC is bound first and succeeds, then REST fails
             // on the directory, hence the true in the last column.
             std::filesystem::create_directories(box.rest_socket());
             return std::string("Error: ");
         },
         std::error_code(EADDRINUSE, std::system_category()).message(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        auto environment = sandbox.environment();
        const std::string prefix = c.setup(sandbox, environment);
        ServerProcess server(sandbox, environment);
        // A process killed by a signal would give 128 or more, so 1 means that the server ended by
        // itself.
        EXPECT_EQ(server.wait_exit(), 1);
        const std::string& report = server.error_output();
        EXPECT_TRUE(report.starts_with(prefix)) << report;
        EXPECT_TRUE(report.ends_with("\n")) << report;
        if (!c.contains.empty()) {
            EXPECT_NE(report.find(c.contains), std::string::npos) << report;
        }
        bool logged_sockets = false;
        for (const auto& line : server.lines()) {
            logged_sockets = logged_sockets || line.find("RPC socket:") != std::string::npos;
        }
        // Holds even where the RPC socket was bound: its line is logged only once both sockets are
        // ready.
        EXPECT_FALSE(logged_sockets);
        // The admin socket bound before the failure stays on disk for the next start to remove.
        EXPECT_EQ(std::filesystem::exists(sandbox.rpc_socket()), c.bound);
    }
}

TEST(ServerE2E, ASocketARunningServerAnswersOnIsNotTakenOver) {
    Sandbox sandbox;
    // bind does not create missing directories, so the parent has to exist before the listener.
    std::filesystem::create_directories(sandbox.sockets() / "nimbra_trevalo");
    // Lives to the end of the test, unlike the stale socket elsewhere, so a connect to this path
    // succeeds.
    Listening running(sandbox.rest_socket());
    ServerProcess server(sandbox, sandbox.environment());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_TRUE(server.error_output().starts_with("Error: ")) << server.error_output();
    EXPECT_NE(server.error_output().find(sandbox.rest_socket()), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(sandbox.rest_socket()));
    Client still_there(sandbox.rest_socket());  // connects: the other server keeps its socket
}

TEST(ServerE2E, AKeyStoreThatCannotOpenLeavesEveryKeyRefused) {
    Sandbox sandbox;
    // A directory under the store's name cannot be opened as a database file, yet the server is
    // expected to start.
    std::filesystem::create_directories(sandbox.work() / "apikeys.db");
    ServerProcess server(sandbox, sandbox.environment());
    ASSERT_TRUE(server.wait_until_serving()) << server.error_output();
    bool warned = false;
    // Uses the raw lines because the level is part of the check. The warning precedes the socket
    // lines, so it has been read by now.
    for (const auto& line : server.lines()) {
        warned =
            warned || (line.find(" WARN ") != std::string::npos &&
                       line.find("Failed to initialize API key manager: ") != std::string::npos);
    }
    EXPECT_TRUE(warned);
    const auto refused =
        request(sandbox.rest_socket(), get("/v1/models", "Authorization: Bearer sk-any\r\n"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Routes that need no key must keep working without the store.
    for (const std::string path : {"/health", "/metrics", "/.well-known/nimbraservice.json"}) {
        const auto reply = request(sandbox.rest_socket(), get(path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << path;
    }
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
}

TEST(ServerE2E, RateLimitAndCorsFollowTheConfiguration) {
    Sandbox sandbox;
    auto environment = sandbox.environment();
    // Two requests pass and the third is refused: the preflight takes the first cell, the health
    // request the second, and the next one gets 429. At 0.001 per second a new cell takes 1000
    // seconds.
    environment["RATE_LIMIT_BURST"] = "2";
    environment["RATE_LIMIT_RPS"] = "0.001";  // no cell comes back during the test
    environment["CORS_ORIGINS"] = "https://app.example, http://localhost:3000";
    ServerProcess server(sandbox, environment);
    ASSERT_TRUE(server.wait_until_serving()) << server.error_output();
    // The key store the server created holds keys in the clear: owner only.
    struct stat status {};
    ASSERT_EQ(::stat((sandbox.work() / "apikeys.db").c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. No key was issued
    // in this test, so the server itself created the file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Sent unchanged with each limited request, so that they all draw on one budget.
    const std::string client = "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n";
    const std::string origin = "Origin: https://app.example\r\n";
    // A preflight needs no key and spends a cell like any request.
    const auto preflight =
        request(sandbox.rest_socket(), "OPTIONS /v1/chat/completions HTTP/1.1\r\n" + client +
                                           origin + "Access-Control-Request-Method: POST\r\n\r\n");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->headers.get("access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(preflight->headers.get("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight->headers.get("access-control-allow-headers"), "*");

    const auto second = request(sandbox.rest_socket(), get("/health", client + origin));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    const auto limited = request(sandbox.rest_socket(), get("/health", client + origin));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->body,
              R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})");
    // The origin is a listed one, so the missing header shows that a refusal by the limiter
    // carries no CORS headers.
    EXPECT_FALSE(limited->headers.contains("access-control-allow-origin"));
    EXPECT_FALSE(limited->headers.contains("retry-after"));

    // Another socket, another budget; no address, no limit; an unlisted origin gets no header.
    EXPECT_EQ(request(sandbox.rpc_socket(), get("/health", client))->status, 200);
    // Four requests exceed the burst of two, so a limit applied to requests without a forwarded
    // address would show up here.
    for (int i = 0; i < 4; ++i) {
        const auto reply =
            request(sandbox.rest_socket(), get("/health", "Origin: https://evil.example\r\n"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_FALSE(reply->headers.contains("access-control-allow-origin"));
    }
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
}

}  // namespace
}  // namespace trevalo::e2e
