#include "http/sse.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "diag/unexpected.hpp"
#include "http/log_target.hpp"
#include "text/search.hpp"

namespace trevalo::http {

namespace {

using Clock = std::chrono::steady_clock;

// What the body and its pump share. The pump pulls the source in a task of
// its own, so that waiting for a keep-alive deadline never interrupts a pull;
// the two meet on the connection's executor, one at a time.
struct Shared {
    Shared(std::unique_ptr<EventSource> events, const asio::any_io_executor& executor)
        : source(std::move(events)), wake(executor), space(executor) {}

    std::unique_ptr<EventSource> source;
    // Handed over by the pump, not yet taken by the body; an empty inner
    // value is the end of the stream.
    std::optional<std::optional<std::string>> pending;
    bool failed = false;       // the end handed over is that of a failed source
    asio::steady_timer wake;   // the body sleeps on it until its deadline or a hand-over
    asio::steady_timer space;  // the pump sleeps on it until its hand-over is taken
    asio::cancellation_signal stop;
    bool abandoned = false;
    bool pumping = false;
    bool pulling = false;  // the pump is inside next_event(): the source is busy
};

asio::awaitable<void> pump(std::shared_ptr<Shared> shared) {
    shared->pumping = true;
    struct Done {
        Shared& shared;
        ~Done() { shared.pumping = false; }
    } done{*shared};
    for (;;) {
        if (shared->abandoned) co_return;
        std::optional<std::string> item;
        bool failed = true;  // a source that throws has failed
        shared->pulling = true;
        try {
            item = co_await shared->source->next_event();
            failed = !item && shared->source->failed();
        } catch (...) {
            // A failing source ends the stream; a cancelled one was abandoned.
            if (!shared->abandoned) {
                diag::report_exception(kLogTarget, "event source", std::current_exception());
            }
            item.reset();
        }
        shared->pulling = false;
        if (shared->abandoned) co_return;
        const bool end = !item.has_value();
        shared->failed = end && failed;
        shared->pending = std::move(item);
        shared->wake.cancel();
        if (end) co_return;
        while (shared->pending && !shared->abandoned) {
            shared->space.expires_at(Clock::time_point::max());
            co_await shared->space.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (shared->abandoned) co_return;
    }
}

class SseBody final : public BodyStream {
  public:
    SseBody(std::unique_ptr<EventSource> source, Clock::duration keep_alive)
        : source_(std::move(source)),
          keep_alive_(keep_alive),
          deadline_(Clock::now() + keep_alive) {}

    SseBody(const SseBody&) = delete;
    SseBody& operator=(const SseBody&) = delete;

    ~SseBody() override {
        if (!shared_) return;
        shared_->abandoned = true;
        // Only a running pump has a pull to interrupt.
        if (!shared_->pumping) return;
        shared_->stop.emit(asio::cancellation_type::terminal);
        shared_->space.cancel();
    }

    asio::awaitable<std::optional<std::string>> next() override {
        if (ended_) co_return std::nullopt;
        if (!shared_) {
            const auto executor = co_await asio::this_coro::executor;
            start(executor);
        }
        for (;;) {
            if (shared_->pending) {
                std::optional<std::string> item = std::move(*shared_->pending);
                shared_->pending.reset();
                shared_->space.cancel();
                if (!item) {
                    ended_ = true;
                    failed_ = shared_->failed;
                    co_return std::nullopt;
                }
                deadline_ = Clock::now() + keep_alive_;
                co_return sse_event(*item);
            }
            if (Clock::now() >= deadline_) {
                deadline_ = Clock::now() + keep_alive_;
                co_return std::string(kKeepAliveComment);
            }
            // Awaited by name: g++ 12 may destroy a temporary inside a co_await expression twice.
            auto sleeping = sleep();
            const bool awake = co_await std::move(sleeping);
            if (!awake) {
                ended_ = true;
                co_return std::nullopt;
            }
        }
    }

    // Starts pulling the source and waits until its first event is ready, it has ended or the
    // first keep-alive is due, whichever comes first. Nothing is taken.
    asio::awaitable<void> first_ready() {
        if (!shared_) {
            const auto executor = co_await asio::this_coro::executor;
            start(executor);
        }
        // No co_return inside the loop: g++ 12 builds this coroutine wrongly with one there.
        bool waiting = true;
        while (waiting && !shared_->pending && Clock::now() < deadline_) {
            auto sleeping = sleep();
            waiting = co_await std::move(sleeping);
        }
    }

    std::optional<std::string> try_next() override {
        if (ended_ || !shared_) return std::nullopt;
        std::optional<std::string> item;
        if (shared_->pending) {
            // The end stays pending for next() to report.
            if (!*shared_->pending) return std::nullopt;
            item = std::move(*shared_->pending);
            shared_->pending.reset();
            shared_->space.cancel();
        } else if (!shared_->pulling && !shared_->abandoned) {
            // Between two pulls of the pump the source is idle and may be asked directly;
            // the pump's next pull then continues after what was taken here.
            failed_ = true;  // a source that throws has failed; cleared when it answers
            try {
                item = shared_->source->try_next_event();
            } catch (...) {
                // A failing source ends the stream, as it does in the pump.
                diag::report_exception(kLogTarget, "event source", std::current_exception());
                ended_ = true;
                return std::nullopt;
            }
            failed_ = false;
        }
        if (!item) return std::nullopt;
        deadline_ = Clock::now() + keep_alive_;
        return sse_event(*item);
    }

    bool failed() const noexcept override { return failed_; }

  private:
    // The pump starts with the first pull, on the puller's executor.
    void start(const asio::any_io_executor& executor) {
        shared_ = std::make_shared<Shared>(std::move(source_), executor);
        asio::co_spawn(executor, pump(shared_),
                       asio::bind_cancellation_slot(shared_->stop.slot(), asio::detached));
    }

    // Sleeps until the pump hands something over or the keep-alive deadline comes; false when
    // the wait was cancelled, which gives the response up.
    asio::awaitable<bool> sleep() {
        shared_->wake.expires_at(deadline_);
        co_await shared_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() == asio::cancellation_type::none;
    }

    std::unique_ptr<EventSource> source_;  // moved into `shared_` on the first pull
    std::shared_ptr<Shared> shared_;
    Clock::duration keep_alive_;
    Clock::time_point deadline_;
    bool ended_ = false;
    bool failed_ = false;
};

Response event_stream(std::unique_ptr<BodyStream> body) {
    Response response = Response::stream(200, std::move(body));
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    return response;
}

}  // namespace

std::string sse_event(std::string_view data) {
    std::string out;
    out.reserve(data.size() + 8);
    std::size_t start = 0;
    for (;;) {
        const auto eol = text::find_line_break(data, start);
        out += "data: ";
        out += data.substr(start, eol == std::string_view::npos ? eol : eol - start);
        out += '\n';
        if (eol == std::string_view::npos) break;
        start = eol + (data.substr(eol, 2) == "\r\n" ? 2 : 1);
    }
    out += '\n';
    return out;
}

std::unique_ptr<BodyStream> sse_body(std::unique_ptr<EventSource> source,
                                     Clock::duration keep_alive) {
    return std::make_unique<SseBody>(std::move(source), keep_alive);
}

Response sse_response(std::unique_ptr<EventSource> source, Clock::duration keep_alive) {
    return event_stream(sse_body(std::move(source), keep_alive));
}

asio::awaitable<Response> sse_response_after_first(std::unique_ptr<EventSource> source,
                                                   Clock::duration keep_alive) {
    auto body = std::make_unique<SseBody>(std::move(source), keep_alive);
    co_await body->first_ready();
    co_return event_stream(std::move(body));
}

}  // namespace trevalo::http
