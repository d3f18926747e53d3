#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/capture.hpp"
#include "diag/unexpected.hpp"
#include "run.hpp"

namespace trevalo::http {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(SseTest, EventFraming) {
    struct Case {
        std::string data;
        std::string wire;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"id":"x"})", "data: {\"id\":\"x\"}\n\n"},
             {"[DONE]", "data: [DONE]\n\n"},
             {"", "data: \n\n"},
             {"a\nb", "data: a\ndata: b\n\n"},
             {"a\r\nb\rc\n", "data: a\ndata: b\ndata: c\ndata: \n\n"},
         }) {
        EXPECT_EQ(sse_event(c.data), c.wire);
    }
}

TEST(SseTest, ResponseHeaders) {
    class Empty final : public EventSource {
      public:
        asio::awaitable<std::optional<std::string>> next_event() override {
            co_return std::nullopt;
        }
    };
    const Response response = sse_response(std::make_unique<Empty>());
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.is_stream());
    EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(response.headers.get("cache-control"), "no-cache");
}

// Yields its events in order; before the event at `blocked_before` it waits
// on a gate that the test opens. Counts its pulls.
class GatedSource final : public EventSource {
  public:
    struct State {
        std::optional<asio::steady_timer> gate;
        int pulls = 0;
        bool gate_open = false;
        bool cancelled = false;
        bool fail_at_end = false;     // throws instead of ending
        bool report_failure = false;  // ends, and reports the end as a failure
    };

    GatedSource(std::vector<std::string> events, std::size_t blocked_before,
                std::shared_ptr<State> state)
        : events_(std::move(events)), blocked_before_(blocked_before), state_(std::move(state)) {}

    asio::awaitable<std::optional<std::string>> next_event() override {
        const std::size_t index = static_cast<std::size_t>(state_->pulls++);
        if (index == blocked_before_ && !state_->gate_open) {
            state_->gate.emplace(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
            co_await state_->gate->async_wait(asio::as_tuple(asio::use_awaitable));
            state_->gate.reset();  // the timer must not outlive its io_context
            if (!state_->gate_open) {
                state_->cancelled = true;
                co_return std::nullopt;
            }
        }
        if (index < events_.size()) co_return events_[index];
        if (state_->fail_at_end) throw std::runtime_error("upstream broke");
        co_return std::nullopt;
    }

    bool failed() const noexcept override { return state_->report_failure; }

  private:
    std::vector<std::string> events_;
    std::size_t blocked_before_;
    std::shared_ptr<State> state_;
};

void open_gate(GatedSource::State& state) {
    state.gate_open = true;
    if (state.gate) state.gate->cancel();
}

// Pulls until the body ends, opening the gate after the first keep-alive.
asio::awaitable<std::vector<std::string>> drain(BodyStream& body, GatedSource::State& state) {
    std::vector<std::string> pieces;
    while (auto piece = co_await body.next()) {
        pieces.push_back(*piece);
        if (*piece == kKeepAliveComment) open_gate(state);
    }
    co_return pieces;
}

std::vector<std::string> without_keep_alives(std::vector<std::string> pieces) {
    std::erase(pieces, std::string(kKeepAliveComment));
    return pieces;
}

TEST(SseTest, KeepAliveWhileTheSourceIsSilentWithoutRestartingItsPull) {
    struct Case {
        std::string name;
        bool throws;
        bool reports_failure;
    };
    for (const auto& c : std::vector<Case>{
             {"complete", false, false}, {"throws", true, false}, {"failed", false, true}}) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<GatedSource::State>();
        state->fail_at_end = c.throws;
        state->report_failure = c.reports_failure;
        bool failed = false;
        const auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
            auto body = sse_body(
                std::make_unique<GatedSource>(std::vector<std::string>{"a", "b"}, 1, state), 1ms);
            auto drained = co_await drain(*body, *state);
            failed = body->failed();
            co_return drained;
        }());
        // A source that fails makes the body fail, so the connection ends it broken.
        EXPECT_EQ(failed, c.throws || c.reports_failure);

        ASSERT_GE(pieces.size(), 3u);
        EXPECT_EQ(pieces[0], "data: a\n\n");
        EXPECT_EQ(pieces[1], kKeepAliveComment);  // the gate opens only after this one
        EXPECT_EQ(without_keep_alives(pieces),
                  (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));
        EXPECT_EQ(state->pulls, 3);  // a, b and the end: keep-alives never restart a pull
        EXPECT_FALSE(state->cancelled);
    }
}

TEST(SseTest, KeepAliveCommentsRepeatDuringALongSilence) {
    auto state = std::make_shared<GatedSource::State>();
    const auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto body =
            sse_body(std::make_unique<GatedSource>(std::vector<std::string>{}, 0, state), 1ms);
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) seen.push_back(*co_await body->next());
        open_gate(*state);
        while (auto piece = co_await body->next()) seen.push_back(*piece);
        co_return seen;
    }());
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_TRUE(without_keep_alives(pieces).empty());
}

// The response waits for the source's first event, its end or the first keep-alive, whichever
// comes first; whatever it waited for is still there for the body to send.
TEST(SseTest, TheResponseAfterTheFirstEventTakesNothingFromTheSource) {
    struct Case {
        std::string name;
        std::vector<std::string> events;
        std::size_t blocked_before;  // the pull that waits on the gate
        bool fails;
        std::chrono::milliseconds keep_alive;
        std::vector<std::string> pieces;  // what the body sends once made
        bool failed;
    };
    const std::vector<Case> cases = {
        {"a ready event", {"a"}, 1, false, 1h, {"data: a\n\n"}, false},
        {"a failure before any event", {}, 99, true, 1h, {}, true},
        {"silence until the keep-alive is due",
         {},
         0,
         false,
         1ms,
         {std::string(kKeepAliveComment)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<GatedSource::State>();
        state->report_failure = c.fails;
        std::vector<std::string> pieces;
        bool failed = false;
        run([&]() -> asio::awaitable<void> {
            std::unique_ptr<EventSource> source =
                std::make_unique<GatedSource>(c.events, c.blocked_before, state);
            // Awaited by name: g++ 12 may destroy a temporary inside a co_await expression twice.
            auto opening = sse_response_after_first(std::move(source), c.keep_alive);
            Response response = co_await std::move(opening);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
            EXPECT_EQ(state->pulls, 1) << "the source was pulled once";
            auto& body = *std::get<std::unique_ptr<BodyStream>>(response.body);
            const std::optional<std::string> first = co_await body.next();
            if (first) pieces.push_back(*first);
            open_gate(*state);
            while (auto piece = co_await body.next()) {
                if (*piece != kKeepAliveComment) pieces.push_back(*piece);
            }
            failed = body.failed();
        }());
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(SseTest, DroppingTheBodyCancelsAPendingPull) {
    auto state = std::make_shared<GatedSource::State>();
    auto body =
        sse_body(std::make_unique<GatedSource>(std::vector<std::string>{"a", "b"}, 1, state),
                 std::chrono::hours(1));
    std::optional<std::string> first;
    // Returns once the abandoned pull has ended too.
    run([&]() -> asio::awaitable<void> {
        first = co_await body->next();
        // Let the pump start waiting for the second event, then drop the body.
        while (state->pulls < 2) {
            asio::steady_timer yield(co_await asio::this_coro::executor, 0ms);
            co_await yield.async_wait(asio::use_awaitable);
        }
        body.reset();
    }());
    EXPECT_EQ(first, "data: a\n\n");
    EXPECT_TRUE(state->cancelled);
    EXPECT_EQ(state->pulls, 2);
}

// Every event is ready at once: try_next_event() hands them out as well as next_event(). After
// `gated_from` events a pull waits on a gate that only the end of the test cancels.
class ReadySource final : public EventSource {
  public:
    struct State {
        std::optional<asio::steady_timer> gate;
        bool pulling = false;
        int overlapping_tries = 0;  // try_next_event() calls made while a pull was under way
        int pulls = 0;
    };

    ReadySource(std::vector<std::string> events, std::size_t gated_from,
                std::shared_ptr<State> state)
        : events_(std::move(events)), gated_from_(gated_from), state_(std::move(state)) {}

    asio::awaitable<std::optional<std::string>> next_event() override {
        ++state_->pulls;
        state_->pulling = true;
        struct Done {
            State& state;
            ~Done() { state.pulling = false; }
        } done{*state_};
        if (index_ >= gated_from_) {
            state_->gate.emplace(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
            co_await state_->gate->async_wait(asio::as_tuple(asio::use_awaitable));
            state_->gate.reset();
            co_return std::nullopt;
        }
        co_return take();
    }

    std::optional<std::string> try_next_event() override {
        if (state_->pulling) ++state_->overlapping_tries;
        if (index_ >= gated_from_) return std::nullopt;
        return take();
    }

  private:
    std::optional<std::string> take() {
        if (index_ == events_.size()) return std::nullopt;
        return events_[index_++];
    }

    std::vector<std::string> events_;
    std::size_t gated_from_;
    std::size_t index_ = 0;
    std::shared_ptr<State> state_;
};

asio::awaitable<void> yield() {
    asio::steady_timer now(co_await asio::this_coro::executor, 0ms);
    co_await now.async_wait(asio::use_awaitable);
}

TEST(SseTest, ReadyEventsAreTakenWithoutWaitingInOrderAndTheEndComesFromNext) {
    auto state = std::make_shared<ReadySource::State>();
    const auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto body = sse_body(
            std::make_unique<ReadySource>(std::vector<std::string>{"1", "2", "3"}, 99, state),
            std::chrono::hours(1));
        std::vector<std::string> seen;
        seen.push_back(*co_await body->next());
        while (auto piece = body->try_next()) seen.push_back(*piece);
        seen.push_back("|");  // what next() reports after the ready ones
        while (auto piece = co_await body->next()) seen.push_back(*piece);
        EXPECT_EQ(body->try_next(), std::nullopt) << "nothing after the end";
        co_return seen;
    }());
    EXPECT_EQ(pieces, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "|"}));
    EXPECT_EQ(state->overlapping_tries, 0);
}

TEST(SseTest, TryNextTakesTheHandOverFirstAndLeavesABusySourceAlone) {
    auto state = std::make_shared<ReadySource::State>();
    std::vector<std::string> seen;
    run([&]() -> asio::awaitable<void> {
        auto body = sse_body(
            std::make_unique<ReadySource>(std::vector<std::string>{"1", "2", "3", "4"}, 3, state),
            std::chrono::hours(1));
        seen.push_back(*co_await body->next());
        co_await yield();  // the pump pulls "2" and hands it over
        while (auto piece = body->try_next()) seen.push_back(*piece);
        co_await yield();  // the pump is now waiting in its pull at the gate
        EXPECT_TRUE(state->pulling);
        EXPECT_EQ(body->try_next(), std::nullopt);
        body.reset();  // cancels the waiting pull
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
    EXPECT_EQ(state->overlapping_tries, 0);
    EXPECT_EQ(state->pulls, 3);  // 1, 2 and the gated one; 3 came from try_next_event()
}

// A source whose ready events fail: the stream ends there, and the fault is reported once.
TEST(SseTest, ASourceFailingOutsideAPullEndsTheStreamAndIsReported) {
    class FailsWhenAskedDirectly final : public EventSource {
      public:
        asio::awaitable<std::optional<std::string>> next_event() override { co_return "1"; }
        std::optional<std::string> try_next_event() override {
            throw std::runtime_error("ready event broke");
        }
    };
    diag::ScopedCapture capture;
    const std::uint64_t before = diag::unexpected_exception_count();
    const auto pieces = run([]() -> asio::awaitable<std::vector<std::string>> {
        auto body = sse_body(std::make_unique<FailsWhenAskedDirectly>(), std::chrono::hours(1));
        std::vector<std::string> seen;
        seen.push_back(*co_await body->next());
        EXPECT_EQ(body->try_next(), std::nullopt);
        EXPECT_EQ(co_await body->next(), std::nullopt) << "ended";
        co_return seen;
    }());
    EXPECT_EQ(pieces, std::vector<std::string>{"data: 1\n\n"});
    EXPECT_EQ(diag::unexpected_exception_count(), before + 1);
    EXPECT_TRUE(capture.contains("Unexpected exception in event source: ready event broke"));
}

}  // namespace
}  // namespace trevalo::http
