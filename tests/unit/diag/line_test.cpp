#include "diag/line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace trevalo::diag {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

const system_clock::time_point kTime =
    at(2026y / 12 / 16, hours(1) + minutes(2) + seconds(3) + microseconds(456789));

std::shared_ptr<const SpanNode> span(std::string name, std::vector<Field> fields,
                                     std::shared_ptr<const SpanNode> parent = nullptr) {
    return std::make_shared<const SpanNode>(SpanNode{Level::Debug, "http_trace", std::move(name),
                                                     std::move(fields), std::move(parent)});
}

std::string strip_colour(const std::string& line) {
    static const std::regex kEscape("\x1b\\[[0-9;]*m");
    return std::regex_replace(line, kEscape, "");
}

TEST(Timestamp, Rfc3339InUtcWithMicroseconds) {
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {kTime, "2026-12-16T01:02:03.456789Z"},
        // A second's date and time of day are kept between lines: the same second again, then
        // the next one.
        {kTime + milliseconds(100), "2026-12-16T01:02:03.556789Z"},
        {kTime + milliseconds(600), "2026-12-16T01:02:04.056789Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {at(2024y / 2 / 29, hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999)),
         "2024-02-29T23:59:59.999999Z"},
        {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto& [time, expected] : cases) EXPECT_EQ(format_timestamp(time), expected);
}

TEST(LineFormat, ElementsInOrderWithoutColour) {
    const auto request = span("http_request", {{"method", "POST"}, {"uri", "/v1/models"}});
    const auto inner = span("inner", {}, request);
    const std::vector<Field> count = {{"count", "3"}};
    const std::vector<Field> two = {{"a", "1"}, {"b", "x y"}};
    const std::vector<Field> hostile = {{"model", "m\nINFO fake"}};

    struct Case {
        Event event;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{kTime, Level::Info, "nimbra_trevalo_lib::registry", "Loaded 3 models", count,
          request.get()},
         "2026-12-16T01:02:03.456789Z  INFO http_request{method=POST uri=/v1/models}: "
         "nimbra_trevalo_lib::registry: Loaded 3 models count=3"},
        {{kTime, Level::Error, "t", "failed", {}, nullptr},
         "2026-12-16T01:02:03.456789Z ERROR t: failed"},
        {{kTime, Level::Warn, "t", "m", {}, inner.get()},
         "2026-12-16T01:02:03.456789Z  WARN http_request{method=POST uri=/v1/models}:inner: t: m"},
        {{kTime, Level::Debug, "t", "", two, nullptr},
         "2026-12-16T01:02:03.456789Z DEBUG t: a=1 b=x y"},
        {{kTime, Level::Trace, "t", "a\r\nb\x1b[31m\x7f", hostile, nullptr},
         "2026-12-16T01:02:03.456789Z TRACE t: a\\r\\nb\\x1b[31m\\x7f model=m\\nINFO fake"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.event, false), c.expected);
}

TEST(LineFormat, ColourPaintsLevelDimsTimestampAndTargetAndKeepsText) {
    const auto request = span("request", {{"method", "GET"}});
    const std::vector<Field> fields = {{"status", "200"}};
    const std::vector<std::pair<Level, std::string>> levels = {
        {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33m WARN\x1b[0m"},
        {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Trace, "\x1b[35mTRACE\x1b[0m"},
    };
    for (const auto& [level, painted] : levels) {
        const Event event{kTime, level, "nimbra_trevalo_lib::x", "done\x1b", fields, request.get()};
        const auto line = format_line(event, true);
        EXPECT_EQ(strip_colour(line), format_line(event, false));
        EXPECT_TRUE(line.starts_with("\x1b[2m2026-12-16T01:02:03.456789Z\x1b[0m ")) << line;
        EXPECT_NE(line.find(painted), std::string::npos) << line;
        EXPECT_NE(line.find("\x1b[2mnimbra_trevalo_lib::x\x1b[0m"), std::string::npos) << line;
        // The text's own escape byte is shown escaped, never sent raw.
        EXPECT_NE(line.find("done\\x1b"), std::string::npos) << line;
    }
}

TEST(LineFormat, ColourFollowsNoColor) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, true}, {"", true}, {"1", false}, {"0", false}};
    for (const auto& [value, colour] : cases) {
        if (value == nullptr) {
            ASSERT_EQ(::unsetenv("NO_COLOR"), 0);
        } else {
            ASSERT_EQ(::setenv("NO_COLOR", value, 1), 0);
        }
        EXPECT_EQ(colour_from_env(), colour) << (value ? value : "unset");
    }
    ::unsetenv("NO_COLOR");
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
  public:
    explicit PipeReader(int fd)
        : thread_([this, fd] {
              char buffer[65536];
              ssize_t n;
              while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received_.append(buffer, n);
          }) {}

    // Everything, once the write end is closed.
    std::string finish() {
        thread_.join();
        return std::move(received_);
    }

  private:
    std::string received_;
    std::thread thread_;
};

// No lock orders the writers: each line must still reach a pipe whole, since a write of up to
// PIPE_BUF bytes is atomic. Short and near-PIPE_BUF lines alternate, so that a line left over
// in a thread's buffer would show too.
TEST(LineSink, ConcurrentLinesUpToPipeBufNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    PipeReader reader(fds[0]);

    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    constexpr std::size_t kLongPad = PIPE_BUF - 100;
    const auto pad_size = [&](int line) { return line % 2 == 0 ? kLongPad : std::size_t{3}; };
    {
        LineSink sink(fds[1], false);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&sink, &pad_size, t] {
                for (int i = 0; i < kLines; ++i) {
                    const std::vector<Field> fields = {
                        {"pad", std::string(pad_size(i), static_cast<char>('a' + t))}};
                    const auto message = fmt::format("thread {} line {}", t, i);
                    sink.write(Event{kTime, Level::Info, "t", message, fields, nullptr});
                }
            });
        }
        for (auto& w : writers) w.join();
    }
    ::close(fds[1]);
    const std::string received = reader.finish();
    ::close(fds[0]);

    const std::regex kHead(
        "2026-12-16T01:02:03\\.456789Z  INFO t: thread ([0-9]) line ([0-9]+) pad=");
    std::vector<int> next_line(kThreads, 0);
    std::size_t start = 0;
    while (start < received.size()) {
        const auto end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        const std::string line = received.substr(start, end - start);
        ASSERT_LE(line.size() + 1, std::size_t{PIPE_BUF});
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, kHead) && match.position(0) == 0)
            << line.substr(0, 120);
        const int thread = std::stoi(match[1]);
        const int number = std::stoi(match[2]);
        // One thread's lines arrive in the order it wrote them.
        EXPECT_EQ(number, next_line[thread]++);
        EXPECT_EQ(line.substr(match.length(0)),
                  std::string(pad_size(number), static_cast<char>('a' + thread)));
        start = end + 1;
    }
    for (int count : next_line) EXPECT_EQ(count, kLines);
}

// A line far beyond the pipe's capacity, into a non-blocking pipe whose reader is late: the
// writer takes partial writes and waits out EAGAIN, and the bytes are those of `format_line`.
TEST(LineSink, WritesLongLinesWholeThroughAFullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::vector<Field> big = {{"body", std::string(300'000, 'x')}};
    const std::vector<Field> small = {{"n", "1"}};
    const Event long_event{kTime, Level::Warn, "t", "long\n", big, nullptr};
    const Event short_event{kTime, Level::Info, "t", "short", small, nullptr};

    std::thread writer([&] {
        LineSink sink(fds[1], true);
        sink.write(long_event);
        sink.write(short_event);  // the same thread's buffer, after a line it had to let go
        ::close(fds[1]);
    });
    std::this_thread::sleep_for(milliseconds(20));  // lets the pipe fill before reading
    ::fcntl(fds[0], F_SETFL, 0);
    PipeReader reader(fds[0]);
    writer.join();
    const std::string received = reader.finish();
    ::close(fds[0]);

    EXPECT_EQ(received,
              format_line(long_event, true) + "\n" + format_line(short_event, true) + "\n");
}

// A thread_local's destructor may log after the thread's own line buffer is gone.
TEST(LineSink, WritesFromThreadLocalDestructors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    PipeReader reader(fds[0]);
    LineSink sink(fds[1], false);
    struct LogsWhenDestroyed {
        LineSink* sink = nullptr;
        ~LogsWhenDestroyed() {
            if (sink != nullptr) {
                sink->write(Event{kTime, Level::Info, "t", "at exit", {}, nullptr});
            }
        }
    };
    std::thread([&] {
        // Made before the line buffer, so destroyed after it.
        thread_local LogsWhenDestroyed at_exit;
        at_exit.sink = &sink;
        sink.write(Event{kTime, Level::Info, "t", "running", {}, nullptr});
    }).join();
    ::close(fds[1]);
    EXPECT_EQ(reader.finish(),
              "2026-12-16T01:02:03.456789Z  INFO t: running\n"
              "2026-12-16T01:02:03.456789Z  INFO t: at exit\n");
    ::close(fds[0]);
}

}  // namespace
}  // namespace trevalo::diag

namespace trevalo::diag {
namespace {

// What a descriptor has received so far, without waiting.
std::string ready_bytes(int fd) {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) out.append(chunk, n);
    return out;
}

Event event_at(Level level, const std::string& message) {
    return Event{kTime, level, "t", message, {}, nullptr};
}

// An event loop's lines wait for its flush, in the order written; a warning or an error takes
// the lines before it out with it, and the batch's end writes what is left.
TEST(LineBatch, GathersLinesUntilTheFlushAndLetsWarningsAndErrorsOutAtOnce) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LineSink sink(fds[1], false);
    const auto line = [](Level level, const std::string& message) {
        return format_line(event_at(level, message), false) + "\n";
    };
    int scheduled = 0;
    {
        LineBatch batch([&] { ++scheduled; });
        sink.write(event_at(Level::Info, "one"));
        sink.write(event_at(Level::Debug, "two"));
        EXPECT_EQ(scheduled, 1);
        EXPECT_EQ(ready_bytes(fds[0]), "");
        batch.flush();
        EXPECT_EQ(ready_bytes(fds[0]), line(Level::Info, "one") + line(Level::Debug, "two"));

        sink.write(event_at(Level::Info, "three"));
        sink.write(event_at(Level::Warn, "four"));
        EXPECT_EQ(ready_bytes(fds[0]), line(Level::Info, "three") + line(Level::Warn, "four"));
        sink.write(event_at(Level::Error, "five"));
        EXPECT_EQ(ready_bytes(fds[0]), line(Level::Error, "five"));
        EXPECT_EQ(scheduled, 2);

        sink.write(event_at(Level::Info, "six"));
        EXPECT_EQ(ready_bytes(fds[0]), "");
    }
    EXPECT_EQ(ready_bytes(fds[0]), line(Level::Info, "six"));
    // Without a batch each line goes out at once.
    sink.write(event_at(Level::Info, "seven"));
    EXPECT_EQ(ready_bytes(fds[0]), line(Level::Info, "seven"));
    ::close(fds[0]);
    ::close(fds[1]);
}

// A packet socket shows each write call: none is longer than PIPE_BUF unless it is one long line,
// and each ends at a line's end. A batch that grows past its limit goes out without a flush.
TEST(LineBatch, WritesWholeLinesInPiecesAPipeKeepsWhole) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    LineSink sink(fds[1], false);
    std::string expected;
    const auto write = [&](const std::string& message) {
        const Event event = event_at(Level::Info, message);
        sink.write(event);
        expected += format_line(event, false) + "\n";
    };
    std::string received;
    const auto receive = [&] {
        std::vector<char> packet(8 * PIPE_BUF);
        for (ssize_t n; (n = ::recv(fds[0], packet.data(), packet.size(), MSG_DONTWAIT)) > 0;) {
            const std::string_view piece(packet.data(), static_cast<std::size_t>(n));
            EXPECT_EQ(piece.back(), '\n');
            if (piece.size() > PIPE_BUF) {
                EXPECT_EQ(piece.find('\n'), piece.size() - 1) << "more than one line";
            }
            received += piece;
        }
    };
    {
        LineBatch batch([] {});
        for (int i = 0; i < 10; ++i) write(std::string(900, static_cast<char>('a' + i)));
        write(std::string(3 * PIPE_BUF, 'L'));
        write("after the long line");
        batch.flush();
        receive();
        EXPECT_EQ(received, expected);

        expected.clear();
        received.clear();
        while (expected.size() < LineBatch::kHeldAtMost) write(std::string(500, 'x'));
        receive();
        EXPECT_EQ(received, expected);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace trevalo::diag
