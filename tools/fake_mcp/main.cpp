// A scriptable MCP tool server for the MCP tests. It reads JSON-RPC lines on standard input and
// answers each request (a line with "method" and "id") with one line on standard output, echoing
// the request's id; notifications get no answer. What it does is chosen by its arguments; words
// it does not know are ignored, so a test can pass arguments of its own.
//
//   --tools N             "tools/list" lists N tools, tool1 ... toolN ("Tool k", an input schema)
//   --reply METHOD=LINE   answers METHOD with LINE as it stands, in place of the usual reply
//   --banner TEXT         writes TEXT as a line of its own before its first reply
//   --notify              writes a notification of its own before every reply, in the same write
//   --flood               answers its first request with notifications of its own, without end
//   --delay-ms N          waits N ms before every reply
//   --silent-after N      answers the first N requests only; later ones are read and recorded
//   --exit-after N        after N replies, ends when the next request arrives, unanswered
//   --unterminated        writes its replies without a line feed, and ends after the first
//   --exit-at-once        ends before reading anything
//   --stay                keeps running once standard input ends, until it is killed
//   --record FILE         appends every line it receives, as received, to FILE
//   --report FILE         writes {"args":[...],"env":{...},"pid":N} to FILE at start

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "json/value.hpp"

extern char** environ;

namespace trevalo::fake_mcp {
namespace {

struct Options {
    std::uint64_t tools = 0;
    std::map<std::string, std::string> replies;
    std::optional<std::string> banner;
    bool notify = false;
    bool flood = false;
    std::uint64_t delay_ms = 0;
    std::optional<std::uint64_t> silent_after;
    std::optional<std::uint64_t> exit_after;
    bool unterminated = false;
    bool exit_at_once = false;
    bool stay = false;
    std::optional<std::string> record;
    std::optional<std::string> report;
};

std::uint64_t number(const char* text) {
    return std::strtoull(text, nullptr, 10);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--tools" && has_value) {
            options.tools = number(argv[++i]);
        } else if (word == "--reply" && has_value) {
            const std::string_view rule = argv[++i];
            const std::size_t equals = rule.find('=');
            options.replies[std::string(rule.substr(0, equals))] =
                equals == std::string_view::npos ? "" : std::string(rule.substr(equals + 1));
        } else if (word == "--banner" && has_value) {
            options.banner = argv[++i];
        } else if (word == "--notify") {
            options.notify = true;
        } else if (word == "--flood") {
            options.flood = true;
        } else if (word == "--delay-ms" && has_value) {
            options.delay_ms = number(argv[++i]);
        } else if (word == "--silent-after" && has_value) {
            options.silent_after = number(argv[++i]);
        } else if (word == "--exit-after" && has_value) {
            options.exit_after = number(argv[++i]);
        } else if (word == "--unterminated") {
            options.unterminated = true;
        } else if (word == "--exit-at-once") {
            options.exit_at_once = true;
        } else if (word == "--stay") {
            options.stay = true;
        } else if (word == "--record" && has_value) {
            options.record = argv[++i];
        } else if (word == "--report" && has_value) {
            options.report = argv[++i];
        }
    }
    return options;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) std::_Exit(3);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_report(const std::string& path, int argc, char** argv) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    nlohmann::json env = nlohmann::json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        const std::size_t equals = variable.find('=');
        env[std::string(variable.substr(0, equals))] = std::string(variable.substr(equals + 1));
    }
    const nlohmann::json report{{"args", args}, {"env", env}, {"pid", ::getpid()}};
    // Written whole under another name and renamed, so a reader never sees half of it.
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::_Exit(2);
    write_all(fd, json::to_text(report));
    ::close(fd);
    if (::rename(partial.c_str(), path.c_str()) != 0) std::_Exit(2);
}

constexpr std::string_view kNotification =
    R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"
    "\n";

nlohmann::json tool_list(std::uint64_t count) {
    nlohmann::json tools = nlohmann::json::array();
    for (std::uint64_t k = 1; k <= count; ++k) {
        tools.push_back({{"description", "Tool " + std::to_string(k)},
                         {"inputSchema", {{"type", "object"}}},
                         {"name", "tool" + std::to_string(k)}});
    }
    return tools;
}

std::string reply_to(const Options& options, const std::string& method, const nlohmann::json& id) {
    if (const auto given = options.replies.find(method); given != options.replies.end()) {
        return given->second;
    }
    nlohmann::json reply{{"id", id}, {"jsonrpc", "2.0"}};
    if (method == "initialize") {
        reply["result"] = {{"capabilities", {{"tools", nlohmann::json::object()}}},
                           {"protocolVersion", "2024-11-05"},
                           {"serverInfo", {{"name", "fake_mcp"}, {"version", "1.0"}}}};
    } else if (method == "tools/list") {
        reply["result"] = {{"tools", tool_list(options.tools)}};
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return json::to_text(reply);
}

class Server {
  public:
    explicit Server(Options options) : options_(std::move(options)) {
        if (options_.record) {
            record_ =
                ::open(options_.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (record_ < 0) std::_Exit(2);
        }
    }

    // One line as received, line feed included when it had one.
    void handle(const std::string& line) {
        if (record_ >= 0) write_all(record_, line);
        auto message = json::parse(line);
        if (!message || !message->is_object()) return;
        const auto method = message->find("method");
        const auto id = message->find("id");
        if (method == message->end() || !method->is_string() || id == message->end()) return;
        if (options_.exit_after && answered_ >= *options_.exit_after) std::_Exit(0);
        if (options_.silent_after && answered_ >= *options_.silent_after) return;
        if (options_.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
        }
        std::string out;
        if (options_.banner && answered_ == 0) out += *options_.banner + "\n";
        if (options_.notify) out += kNotification;
        while (options_.flood) write_all(1, kNotification);
        out += reply_to(options_, method->get<std::string>(), *id);
        if (!options_.unterminated) out += "\n";
        write_all(1, out);
        ++answered_;
        if (options_.unterminated) std::_Exit(0);
    }

  private:
    Options options_;
    int record_ = -1;
    std::uint64_t answered_ = 0;
};

}  // namespace
}  // namespace trevalo::fake_mcp

int main(int argc, char** argv) {
    using namespace trevalo::fake_mcp;
    Options options = parse(argc, argv);
    if (options.report) write_report(*options.report, argc, argv);
    if (options.exit_at_once) return 0;
    const bool stay = options.stay;
    Server server(std::move(options));
    std::string pending;
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(0, block, sizeof(block));
        if (got <= 0) break;
        pending.append(block, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            server.handle(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) server.handle(pending);
    while (stay) ::pause();
    return 0;
}
