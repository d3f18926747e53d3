/*
 * Talks to a child process over its pipes, one JSON text per line, with every wait bounded by a
 * deadline and open to cancellation. start spawns the child, handshake greets it and
 * discover_tools turns its listing into records. The latter two go through rpc_call, which writes
 * one line with write_line and then takes lines from the LineReader until one is a reply. Both
 * directions sleep in wait_for, which also watches the cancellation descriptor. Failures travel
 * upwards as texts that name the step, such as "stdin write: " or "parse response: ".
 */
#include "mcp/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "json/value.hpp"
#include "text/utf8.hpp"

namespace trevalo::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 8192;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits until `fd` is ready for `events` (or hung up), the deadline passes or the cancellation
// fires. On Failed, `error` holds the system's error number.
Wait wait_for(int fd, short events, Clock::time_point deadline, int cancel_fd, int& error) {
    for (;;) {
        // Rounding up keeps a remainder below a millisecond alive: 0.4 ms becomes 1, where
        // truncation would give 0 and end the wait early. The time left is computed anew on every
        // pass, so interrupted polls do not extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        pollfd watched[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
        // poll takes an int, so a longer wait is cut to the largest int; poll then returns 0 and
        // the loop waits for what is left.
        const int timeout =
            static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
        const int ready = ::poll(watched, cancel_fd >= 0 ? 2 : 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Wait::Failed;
        }
        // Cancellation is tested first, so it wins even when `fd` is ready in the same poll.
        if (cancel_fd >= 0 && watched[1].revents != 0) return Wait::Cancelled;
        // A hang-up or error sets revents without being asked for and counts as ready too; the
        // read or write that follows finds out which it was.
        if (watched[0].revents != 0) return Wait::Ready;
    }
}

// The text of a wait that did not end with the descriptor ready, after "stdin write: " or
// "stdout read: ".
std::string wait_failure(Wait wait, int error, std::string_view timed_out) {
    // Callers come here only after a result other than Ready, so the default branch serves Failed,
    // the one case in which `error` was set.
    switch (wait) {
        case Wait::TimedOut:
            return std::string(timed_out);
        case Wait::Cancelled:
            return "the MCP manager is shutting down";
        default:
            return system_text(error);
    }
}

nlohmann::json initialize_params() {
    // The empty capabilities need an explicit object(), because an empty brace pair would become
    // JSON null.
    return nlohmann::json{
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
        {"protocolVersion", kProtocolVersion},
    };
}

// The reply's verdict: its "error" fails the call, else its "result" (null when missing, or
// when the reply is not an object) is the call's result.
std::expected<nlohmann::json, std::string> judge(const nlohmann::json& reply) {
    if (!reply.is_object()) return nlohmann::json();
    // The presence of "error" decides, whatever its value. Without a string "message" inside, as
    // in {"error": {"code": 5}}, the text is "RPC error: unknown".
    if (const auto error = reply.find("error"); error != reply.end()) {
        std::string message = "unknown";
        if (error->is_object()) {
            if (const auto text = error->find("message");
                text != error->end() && text->is_string()) {
                message = text->get<std::string>();
            }
        }
        return std::unexpected("RPC error: " + message);
    }
    const auto result = reply.find("result");
    return result == reply.end() ? nlohmann::json() : *result;
}

// A text member of a tool object, or `fallback`.
std::string text_member(const nlohmann::json& tool, const char* key, std::string_view fallback) {
    // A missing key or a value of another type, such as a number for "name", gives the fallback
    // instead of failing the whole listing.
    if (tool.is_object()) {
        if (const auto found = tool.find(key); found != tool.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::string(fallback);
}

}  // namespace

// The counter starts at 0, which is not readable. The close-on-exec flag keeps the descriptor out
// of programs the process starts.
Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancellation::fire() noexcept {
    if (!fd_) return;
    const std::uint64_t one = 1;
    // Adding 1 makes the descriptor readable, and since wait_for polls it without reading, it
    // stays so for all later waits. Only an interrupted write is repeated; other failures are
    // dropped.
    while (::write(fd_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

LineReader::LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(kBufferSize) {}

// Unread bytes lie in buffer_ between begin_ and end_. With "ab\ncd" buffered, the first call
// returns "ab\n" and leaves begin_ at 3; the next starts its line with "cd" and reads on.
std::expected<std::string, std::string> LineReader::read_line(Clock::time_point deadline,
                                                              const ExchangeLimits& limits) {
    const auto too_long = [&] {
        return std::unexpected(
            fmt::format("stdout read: reply line longer than {} bytes", limits.max_line));
    };
    std::string line;
    for (;;) {
        const char* start = buffer_.data() + begin_;
        if (const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_))) {
            const auto length = static_cast<std::size_t>(feed - start);
            // The line feed is not counted, so a line of exactly max_line bytes still passes.
            if (line.size() + length > limits.max_line) return too_long();
            line.append(start, length + 1);
            begin_ += length + 1;
            return line;
        }
        // No line feed is buffered, so the rest moves into `line` and the buffer is free to be
        // refilled from its start.
        line.append(start, end_ - begin_);
        begin_ = end_ = 0;
        // Checked before reading more, so a child that sends no line feed makes `line` grow past
        // the limit by at most one buffer.
        if (line.size() > limits.max_line) return too_long();
        // Waiting before every read also bounds a child that never stops writing.
        int error = 0;
        const Wait wait = wait_for(fd_.get(), POLLIN, deadline, limits.cancel_fd, error);
        if (wait != Wait::Ready) {
            return std::unexpected(
                "stdout read: " +
                wait_failure(wait, error,
                             fmt::format("no reply within {} ms", limits.reply_limit.count())));
        }
        const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (got > 0) {
            end_ = static_cast<std::size_t>(got);
        } else if (got == 0) {
            // End of stream: the missing line feed is all that tells this text, possibly empty,
            // from a whole line.
            return line;
        } else if (errno != EINTR && errno != EAGAIN) {
            // After EINTR or EAGAIN the loop waits again under the same deadline and keeps what
            // `line` already holds.
            return std::unexpected("stdout read: " + system_text(errno));
        }
    }
}

ManagedServer::ManagedServer(McpServerConfig config, SpawnedChild child, ExchangeLimits limits)
    : config_(std::move(config)),
      child_(std::move(child.process)),
      input_(std::move(child.input)),
      output_(std::move(child.output)),
      limits_(limits) {}

std::expected<ManagedServer, std::string> ManagedServer::start(McpServerConfig config,
                                                               ExchangeLimits limits) {
    auto child = spawn_child(config.command, config.args, config.env);
    if (!child) {
        return std::unexpected(
            fmt::format("spawn '{}': {}", config.command, child.error().message()));
    }
    // config is moved only here because the failure text above still needs its command. The child
    // has not been greeted yet; that is left to handshake.
    return ManagedServer(std::move(config), std::move(*child), limits);
}

// The text must hold no line feed of its own, since the one added here marks the end of the
// message for the server.
std::expected<void, std::string> ManagedServer::write_line(std::string line,
                                                           Clock::time_point deadline) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(input_.get(), rest.data(), rest.size());
        if (written >= 0) {
            // A pipe may take only part of the line: if 60 of 100 bytes are written, the next pass
            // sends the remaining 40.
            rest.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            int error = 0;
            // The pipe is full, so wait until the server reads some of it, but no longer than the
            // caller's deadline.
            const Wait wait = wait_for(input_.get(), POLLOUT, deadline, limits_.cancel_fd, error);
            if (wait != Wait::Ready) {
                return std::unexpected(
                    "stdin write: " + wait_failure(wait, error,
                                                   fmt::format("the server took no input for {} ms",
                                                               limits_.reply_limit.count())));
            }
        } else if (errno != EINTR) {
            return std::unexpected("stdin write: " + system_text(errno));
        }
    }
    return {};
}

std::expected<nlohmann::json, std::string> ManagedServer::rpc_call(
    std::string_view method, const std::optional<nlohmann::json>& params) {
    // One deadline covers the writing, the waiting and any skipped lines: if writing takes 3 of 10
    // seconds, 7 remain for the reply.
    const auto deadline = Clock::now() + limits_.reply_limit;
    const nlohmann::json request{
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", method},
        {"params", params ? *params : nlohmann::json::object()},
    };
    if (auto written = write_line(json::to_text(request), deadline); !written) {
        return std::unexpected(std::move(written.error()));
    }
    for (;;) {
        auto line = output_.read_line(deadline, limits_);
        if (!line) return std::unexpected(std::move(line.error()));
        // Checked before parsing, so bad bytes are reported as a stream failure and not as a JSON
        // one.
        if (!text::is_valid_utf8(*line)) {
            return std::unexpected("stdout read: stream did not contain valid UTF-8");
        }
        auto reply = json::parse(*line);
        if (!reply) return std::unexpected("parse response: " + reply.error().without_path());
        // A notification or request of the server's own is no reply: the reply comes after it.
        if (reply->is_object() && reply->contains("method")) continue;
        return judge(*reply);
    }
}

std::expected<void, std::string> ManagedServer::handshake() {
    // Only the success of the greeting matters here; the contents of its result are not looked at.
    if (auto reply = rpc_call("initialize", initialize_params()); !reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // It carries no "id", which in JSON-RPC marks a notification, so no reply is read after it. It
    // gets a fresh deadline of its own.
    const nlohmann::json notification{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    return write_line(json::to_text(notification), Clock::now() + limits_.reply_limit);
}

std::expected<std::vector<McpToolInfo>, std::string> ManagedServer::discover_tools() {
    auto result = rpc_call("tools/list");
    if (!result) return std::unexpected(std::move(result.error()));
    std::vector<McpToolInfo> tools;
    // A result of another shape means no tools rather than a failure.
    if (!result->is_object()) return tools;
    const auto listed = result->find("tools");
    if (listed == result->end() || !listed->is_array()) return tools;
    for (const nlohmann::json& tool : *listed) {
        std::string original = text_member(tool, "name", "unknown");
        // Members are initialized in the order written, so `name` is built before `original` is
        // moved from; swapping the two would break it. Server "files" with tool "read" gives
        // "files_read", and a tool without a name gives "files_unknown".
        tools.push_back(McpToolInfo{
            .name = config_.name + "_" + original,
            .original_name = std::move(original),
            .server = config_.name,
            .description = text_member(tool, "description", ""),
        });
    }
    return tools;
}

}  // namespace trevalo::mcp
