#include "diag/line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

// Lines longer than the pipe's atomic write size, from several threads at once,
// must arrive whole and one per event.
TEST(LineSink, ConcurrentLinesNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });

    constexpr int kThreads = 6;
    constexpr int kLines = 50;
    {
        LineSink sink(fds[1], false);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&sink, t] {
                const std::vector<Field> fields = {{"pad", std::string(9000, 'a' + t)}};
                for (int i = 0; i < kLines; ++i) {
                    const auto message = fmt::format("thread {} line {}", t, i);
                    sink.write(Event{kTime, Level::Info, "t", message, fields, nullptr});
                }
            });
        }
        for (auto& w : writers) w.join();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // std::regex recurses per character, so only the short head goes through it.
    const std::regex kHead("2026-12-16T01:02:03\\.456789Z  INFO t: thread ([0-9]) line [0-9]+");
    std::vector<int> per_thread(kThreads, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < received.size()) {
        const auto end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        const std::string line = received.substr(start, end - start);
        const auto pad = line.find(" pad=");
        ASSERT_NE(pad, std::string::npos) << line.substr(0, 120);
        std::smatch match;
        const std::string head = line.substr(0, pad);
        ASSERT_TRUE(std::regex_match(head, match, kHead)) << head;
        const int thread = std::stoi(match[1]);
        EXPECT_EQ(line.substr(pad + 5), std::string(9000, static_cast<char>('a' + thread))) << head;
        ++per_thread[thread];
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kLines);
    for (int count : per_thread) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace trevalo::diag
