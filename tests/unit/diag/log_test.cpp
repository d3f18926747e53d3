/*
 * Tests the logging front end from the macros to the sink. A macro first asks the installed
 * filter; only if that passes are the fields and the message rendered and the event handed to the
 * sink. The installation is shared by the whole process: install replaces it and returns a handle
 * that can swap its filter, and ScopedCapture puts a recording sink in place for a scope. Spans
 * are recorded or skipped by the same filter when they are made, and lines show the chain of
 * recorded ones.
 */
#include "diag/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "diag/capture.hpp"

namespace trevalo::diag {
namespace {

// Lies under the library's target, so a directive for `nimbra_trevalo_lib` covers it.
constexpr std::string_view kLib = "nimbra_trevalo_lib::registry";

// Bad filter text fails the test but still returns an empty filter, so the caller runs on with
// everything disabled instead of reading a failed result.
Filter parse(std::string_view text) {
    auto filter = Filter::parse(text);
    EXPECT_TRUE(filter.has_value()) << text;
    return filter ? std::move(*filter) : Filter();
}

// Keeps the order of the event's spans, which runs from the outermost to the innermost.
std::vector<std::string> span_names(const CapturedEvent& event) {
    std::vector<std::string> names;
    for (const auto& span : event.spans) names.push_back(span.name);
    return names;
}

// Each test starts and ends with nothing installed.
class LogTest : public ::testing::Test {
  protected:
    // Cleared on both sides: an installation left by other code in the process must not reach this
    // test, nor this test's installation the next one.
    void SetUp() override { uninstall(); }
    void TearDown() override { uninstall(); }
};

TEST_F(LogTest, CaptureRecordsEveryPartOfAnEvent) {
    ScopedCapture capture;
    TREVALO_EVENT(Level::Warn, kLib)
        .field("count", 3)
        .field("name", std::string("gpt"))
        .field("ok", true)
        .field("quoted", quoted("a \"b\""))
        .msg("Loaded {} models", 3);
    TREVALO_LOG_ERROR(kLib, "plain");

    // A copy taken now; the later checks on `events` are unaffected by the clear at the end.
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    const auto& first = events[0];
    EXPECT_EQ(first.level, Level::Warn);
    EXPECT_EQ(first.target, kLib);
    EXPECT_EQ(first.message, "Loaded 3 models");
    EXPECT_EQ(first.fields,
              (std::vector<Field>{
                  {"count", "3"}, {"name", "gpt"}, {"ok", "true"}, {"quoted", "\"a \\\"b\\\"\""}}));
    EXPECT_EQ(first.field("name"), "gpt");
    // A missing field gives no value, which stays distinct from a field with an empty one.
    EXPECT_EQ(first.field("missing"), std::nullopt);
    EXPECT_TRUE(first.spans.empty());
    // Only the tail is compared because the line starts with the current time; `Z` is the end of
    // that timestamp. The two spaces come from padding the level to five characters.
    EXPECT_TRUE(first.line.ends_with(
        "Z  WARN nimbra_trevalo_lib::registry: Loaded 3 models count=3 name=gpt ok=true "
        "quoted=\"a \\\"b\\\"\""))
        << first.line;
    EXPECT_EQ(events[1].level, Level::Error);
    EXPECT_TRUE(capture.contains("plain"));
    // The search looks for a whole message or a different text than this one, which `Loaded 3
    // models` merely begins with.
    EXPECT_FALSE(capture.contains("Loaded"));

    capture.clear();
    EXPECT_TRUE(capture.events().empty());
}

TEST(RenderValue, IntegersAndCharactersReadAsFmtWritesThem) {
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal,
    // and negating it would come too late.
    EXPECT_EQ(render_value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    EXPECT_EQ(render_value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(render_value(std::uint16_t{503}), "503");
    // The expected text is taken from fmt itself: a signed char is a number there, while a plain
    // char such as 'x' is a character.
    EXPECT_EQ(render_value(static_cast<signed char>(-5)),
              fmt::format("{}", static_cast<signed char>(-5)));
    EXPECT_EQ(render_value('x'), "x");
    EXPECT_EQ(render_value(false), "false");
}

// Doubled braces are format syntax even when there is nothing to format. A shortcut that copied
// the text of a message without arguments would print `{{}}` where `{}` is meant.
TEST_F(LogTest, AMessageWithoutArgumentsStillUnescapesBraces) {
    ScopedCapture capture;
    TREVALO_LOG_INFO(kLib, "plain text");
    TREVALO_LOG_INFO(kLib, "braces {{}} kept once");
    TREVALO_LOG_INFO(kLib, "{{");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "plain text");
    EXPECT_EQ(events[1].message, "braces {} kept once");
    EXPECT_EQ(events[2].message, "{");
}

// Arguments with side effects or a high cost must not run for an event that the filter drops. The
// counter shows this for message arguments and for fields.
TEST_F(LogTest, DisabledEventsEvaluateNothing) {
    ScopedCapture capture(parse("nimbra_trevalo_lib=info"));
    int evaluations = 0;
    auto counted = [&evaluations] { return ++evaluations; };

    // Dropped by its level; the next event is dropped by its target, though its level would do.
    TREVALO_LOG_DEBUG(kLib, "{}", counted());
    TREVALO_EVENT(Level::Info, "other").field("n", counted()).msg("{}", counted());
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_FALSE(enabled(Level::Debug, kLib));

    TREVALO_EVENT(Level::Info, kLib).field("n", counted()).msg("{}", counted());
    // One call for the field and one for the message argument, so neither is evaluated twice.
    EXPECT_EQ(evaluations, 2);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_TRUE(enabled(Level::Info, kLib));
}

// With nothing installed every level is off, errors included, and a span is made but not recorded.
TEST_F(LogTest, NothingIsWrittenWithoutAnInstallation) {
    EXPECT_FALSE(enabled(Level::Error, kLib));
    int evaluations = 0;
    TREVALO_LOG_ERROR(kLib, "{}", ++evaluations);
    EXPECT_EQ(evaluations, 0);
    EXPECT_FALSE(Span::root(Level::Error, kLib, "s").recorded());
}

TEST_F(LogTest, ReloadHandleReplacesTheFilterOfItsInstallationOnly) {
    auto sink = std::make_shared<CaptureSink>();
    // A handle that never came from an installation reports an error value when used and does not
    // throw.
    const ReloadHandle unbound;
    const auto not_installed = unbound.reload(Filter());
    ASSERT_FALSE(not_installed.has_value());
    EXPECT_EQ(not_installed.error().message, "the logging facility is not installed");

    const ReloadHandle handle = install(Filter::default_filter(), sink);
    // Copies of a handle act on the same installation, so the filter set through the copy is in
    // force for everyone.
    const ReloadHandle copy = handle;
    EXPECT_FALSE(enabled(Level::Info, "nimbra_trevalo_server"));
    ASSERT_TRUE(copy.reload(parse(level_filter_text("debug"))).has_value());
    EXPECT_TRUE(enabled(Level::Debug, "nimbra_trevalo_lib::mcp"));
    EXPECT_FALSE(enabled(Level::Trace, "nimbra_trevalo_lib::mcp"));

    TREVALO_LOG_DEBUG("nimbra_trevalo_lib::mcp", "after reload");
    ASSERT_EQ(sink->events().size(), 1u);  // the sink stays

    // A later installation retires the old handle.
    const ReloadHandle second = install(Filter(), sink);
    EXPECT_FALSE(handle.reload(Filter::at_level(LevelFilter::Trace)).has_value());
    EXPECT_FALSE(enabled(Level::Error, "any"));
    ASSERT_TRUE(second.reload(Filter::at_level(LevelFilter::Error)).has_value());
    EXPECT_TRUE(enabled(Level::Error, "any"));

    // Uninstalling retires the current handle too; a reload through it must not bring logging
    // back.
    uninstall();
    EXPECT_FALSE(second.reload(Filter::at_level(LevelFilter::Trace)).has_value());
    EXPECT_FALSE(enabled(Level::Error, "any"));
}

TEST_F(LogTest, ScopedCapturePutsBackTheEarlierInstallation) {
    auto sink = std::make_shared<CaptureSink>();
    const ReloadHandle handle = install(Filter::default_filter(), sink);
    {
        ScopedCapture capture(parse("t=info"));
        TREVALO_LOG_INFO("t", "captured");
        // Acts on the capture's own installation: `t=error` drops the next info event, so the
        // count stays at 1.
        ASSERT_TRUE(capture.reload_handle().reload(parse("t=error")).has_value());
        TREVALO_LOG_INFO("t", "filtered out");
        EXPECT_EQ(capture.events().size(), 1u);
        // While the capture is in place the outer handle is refused, so it cannot alter the
        // capture's filter. After the scope the same handle works again, as the last line checks.
        EXPECT_FALSE(handle.reload(Filter()).has_value());
    }
    TREVALO_LOG_INFO(kLib, "back");
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].message, "back");
    EXPECT_TRUE(handle.reload(Filter()).has_value());
}

// Each span is filtered by its own level and target, apart from the events inside it. A span that
// is off drops out of the chain without breaking it: events and children attach to the nearest
// recorded one above.
TEST_F(LogTest, EventsShowTheRecordedEnclosingSpans) {
    struct Case {
        std::string filter;
        std::vector<std::string> spans;
        std::string line_tail;
    };
    const std::vector<Case> cases = {
        {"trace",
         {"request", "route"},
         " INFO request{method=POST uri=/rpc?token=[REDACTED]}:route{n=1}: "
         "nimbra_trevalo_lib::registry: inside"},
        // The request span is off: its child stands alone.
        {"nimbra_trevalo_lib=info",
         {"route"},
         " INFO route{n=1}: nimbra_trevalo_lib::registry: inside"},
        // The child is off: events inside it still show the request span.
        {"nimbra_trevalo_lib=info,nimbra_trevalo_lib::registry::route=off,http_trace=debug",
         {"request"},
         " INFO request{method=POST uri=/rpc?token=[REDACTED]}: nimbra_trevalo_lib::registry: "
         "inside"},
        {"nimbra_trevalo_lib=info,nimbra_trevalo_lib::registry::route=off",
         {},
         " INFO nimbra_trevalo_lib::registry: inside"},
    };
    // The capture comes first in each round because a span is judged when it is made; one made
    // earlier would follow another filter.
    for (const auto& c : cases) {
        ScopedCapture capture(parse(c.filter));
        const Span request = Span::root(Level::Debug, kHttpTraceTarget, "request")
                                 .field("method", "POST")
                                 .field("uri", "/rpc?token=[REDACTED]");
        const Span route =
            request.child(Level::Info, "nimbra_trevalo_lib::registry::route", "route")
                .field("n", 1);
        TREVALO_EVENT(Level::Info, kLib).in(route).msg("inside");

        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << c.filter;
        EXPECT_EQ(span_names(events[0]), c.spans) << c.filter;
        EXPECT_TRUE(events[0].line.ends_with(c.line_tail)) << c.filter << ": " << events[0].line;
    }
}

// Two handles share one node until a field is added. Adding to a node that another handle still
// holds must make a new node, or `copy` would suddenly show `b`.
TEST_F(LogTest, SpanCopiesKeepTheFieldsTheySaw) {
    ScopedCapture capture;
    Span base = Span::root(Level::Info, kLib, "s").field("a", 1);
    const Span copy = base;
    const Span extended = std::move(base).field("b", 2);
    ASSERT_TRUE(copy.recorded());
    EXPECT_EQ(copy.node()->fields, (std::vector<Field>{{"a", "1"}}));
    EXPECT_EQ(extended.node()->fields, (std::vector<Field>{{"a", "1"}, {"b", "2"}}));
}

// Guards against a span's rendered text being reused after its fields change. Line two must show
// `b=2` although line one already showed the span without it.
TEST_F(LogTest, LinesShowTheFieldsTheirSpanHasWhenWritten) {
    ScopedCapture capture;
    Span span = Span::root(Level::Info, kLib, "s").field("a", 1);
    TREVALO_EVENT(Level::Info, kLib).in(span).msg("one");
    // Its only handle: the field is added in place, after a line showed the span.
    span = std::move(span).field("b", 2);
    TREVALO_EVENT(Level::Info, kLib).in(span).msg("two");
    const Span inner = span.child(Level::Info, kLib, "c");
    TREVALO_EVENT(Level::Info, kLib).in(inner).msg("three");
    // Here `inner` still refers to the span as its parent, so `d` must go to a new node. Line four
    // therefore keeps `s{a=1 b=2}`, and only line five, written in `outer`, shows `d=3`.
    const Span outer = std::move(span).field("d", 3);
    TREVALO_EVENT(Level::Info, kLib).in(inner).msg("four");
    TREVALO_EVENT(Level::Info, kLib).in(outer).msg("five");

    const std::vector<std::string> tails = {
        " s{a=1}: nimbra_trevalo_lib::registry: one",
        " s{a=1 b=2}: nimbra_trevalo_lib::registry: two",
        " s{a=1 b=2}:c: nimbra_trevalo_lib::registry: three",
        " s{a=1 b=2}:c: nimbra_trevalo_lib::registry: four",
        " s{a=1 b=2 d=3}: nimbra_trevalo_lib::registry: five",
    };
    const auto events = capture.events();
    ASSERT_EQ(events.size(), tails.size());
    for (std::size_t i = 0; i < tails.size(); ++i)
        EXPECT_TRUE(events[i].line.ends_with(tails[i])) << events[i].line;
}

// Run under the sanitizer builds: threads log while the filter is replaced.
TEST_F(LogTest, FilterSwapsWhileThreadsLog) {
    ScopedCapture capture(parse("a=info"));
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    // Counted down once by each thread after its first pair of events, so the swaps below begin
    // only when all four are logging.
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    // Lines in a span that every thread shares, and in one of each thread's own.
    const Span shared = Span::root(Level::Info, "a", "server");
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs; the
        // rest outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const Span span = Span::root(Level::Info, "a", "worker").field("id", t);
            bool counted = false;
            while (!stop.load(std::memory_order_relaxed)) {
                TREVALO_EVENT(Level::Info, "a")
                    .in(t % 2 ? shared : span)
                    .field("t", t)
                    .msg("from a");
                TREVALO_EVENT(Level::Info, "b").field("t", t).msg("from b");
                if (!counted) {
                    started.count_down();
                    counted = true;
                }
            }
        });
    }
    started.wait();
    for (int i = 0; i < 200; ++i) {
        // The filters alternate, and the last round has i = 199, which is odd, so `a=info` stays
        // in force for the check at the end.
        ASSERT_TRUE(capture.reload_handle().reload(parse(i % 2 ? "a=info" : "b=info")));
    }
    stop = true;
    // Joined before the events are read, so the list is complete and nothing is added after the
    // clear below.
    for (auto& thread : threads) thread.join();

    // How many events were kept depends on timing, so only their content is checked: a message
    // must belong to its own target.
    for (const auto& event : capture.events()) {
        ASSERT_TRUE(event.target == "a" || event.target == "b");
        EXPECT_EQ(event.message, event.target == "a" ? "from a" : "from b");
    }
    // Once the swaps are over every thread sees the last filter.
    capture.clear();
    // A fresh thread has seen none of the earlier filters; it must start with `a=info` and drop
    // the event for `b`.
    std::thread late([] {
        TREVALO_LOG_INFO("a", "late a");
        TREVALO_LOG_INFO("b", "late b");
    });
    late.join();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "late a");
}

}  // namespace
}  // namespace trevalo::diag
