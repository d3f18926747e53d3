/*
 * Sends one prebuilt HTTP request over many connections and gathers timings, either as a timed
 * load or by opening streams and keeping them open. Both entry points build a plan, create the
 * workers, fill in the plan's times, spawn coroutines and then start the threads; that order
 * matters because workers hold a reference to the plan and read it without a lock. Each worker
 * runs its coroutines on one thread, so its figures need no locking, while the counters in
 * Progress are shared under a mutex. At the end the workers are stopped, joined and merged into
 * the report, in that order.
 */
#include "load/driver.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "load/response_parser.hpp"
#include "load/transport.hpp"

namespace trevalo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::int64_t ns_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<nanoseconds>(to - from).count();
}

// What every thread reads and never changes once the run starts.
struct Plan {
    Options options;
    Destination destination;
    std::string request;
    // The three times are filled in by run_load or run_hold after the workers exist but before
    // their threads start.
    Clock::time_point start;
    // A request whose intended time is earlier than this is sent but leaves no trace in the
    // figures.
    Clock::time_point measure_from;
    Clock::time_point end;
};

// Counts the coroutines still running and lets the main thread wait for the last one, or for
// hold mode's streams to be ready.
struct Progress {
    // Guards the three counters below, which worker threads change while the main thread waits on
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    // Raised before a coroutine is spawned and lowered when it completes, so zero means that
    // nothing spawned so far is still running.
    unsigned active = 0;
    unsigned ready = 0;   // hold: streams that saw their first event
    unsigned failed = 0;  // hold: streams that never got there

    // The caller picks the counter through a pointer to member. Notifying after the lock is
    // released spares the woken thread from blocking on the mutex at once.
    void add(unsigned Progress::*counter) {
        {
            std::lock_guard lock(mutex);
            ++(this->*counter);
        }
        changed.notify_all();
    }
    void finished() {
        {
            std::lock_guard lock(mutex);
            --active;
        }
        changed.notify_all();
    }
};

// The client side of one connection: what stop() must be able to reach.
struct Slot {
    // Stream and timer share the worker's io_context, so their completions run on that worker's
    // thread.
    explicit Slot(asio::io_context& io) : stream(io), timer(io) {}
    Stream stream;
    asio::steady_timer timer;
};

// One thread with its own event loop and its own figures.
class Worker {
  public:
    // Only references are kept, so the plan and the progress must outlive the worker; both callers
    // declare them before the vector of workers.
    Worker(const Plan& plan, Progress& progress) : plan_(plan), progress_(progress) {}

    // Called before start(), so the coroutine is queued and first runs once the thread enters
    // io_.run().
    void spawn_loop(unsigned index) { start_coroutine(request_loop(index)); }
    // Starts at most `ramp` streams and leaves the rest to hold_one, which starts a successor when
    // its own opening is over. With count 10 and ramp 4, four start here and hold_remaining_ is
    // left at 6. It must be called before start(), as hold_remaining_ has no lock.
    void spawn_holds(unsigned count, unsigned ramp) {
        hold_remaining_ = count;
        for (unsigned i = 0; i < ramp && hold_remaining_ > 0; ++i) spawn_next_hold();
    }
    // run() returns when no work is left, so coroutines have to be spawned first; a worker without
    // any ends its thread at once.
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }
    // Ends every connection and timer; the coroutines then finish and the thread returns.
    void stop() {
        // Posted so that it runs on the worker's own thread, the one that uses slots_, stopping_
        // and hold_remaining_. The flag is set before the aborts so that the write and read errors
        // they cause are not counted, and the remaining count is cleared so that a finishing
        // hold_one opens no new stream.
        asio::post(io_, [this] {
            stopping_ = true;
            hold_remaining_ = 0;
            for (auto* slot : slots_) {
                slot->stream.abort();
                slot->timer.cancel();
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Read this and held() after join(), since the thread writes both without a lock.
    Tally& tally() { return tally_; }
    std::uint64_t held() const { return held_; }

  private:
    // Registers a slot for stop() for as long as its coroutine runs.
    struct Registration {
        Worker& worker;
        Slot& slot;
        // The coroutines declare this after their Slot, so it is destroyed first and slots_ does
        // not keep a pointer to a dead slot.
        Registration(Worker& w, Slot& s) : worker(w), slot(s) { w.slots_.insert(&s); }
        ~Registration() { worker.slots_.erase(&slot); }
    };

    void start_coroutine(asio::awaitable<void> work) {
        {
            // Counted before the spawn, so that a waiter cannot see zero while this coroutine is
            // still queued.
            std::lock_guard lock(progress_.mutex);
            ++progress_.active;
        }
        // Runs on the worker's thread when the coroutine ends, normally or by an exception. An
        // escaped exception becomes an "internal" error, and finished() is called either way, or
        // the main thread would wait for a coroutine that is gone.
        asio::co_spawn(io_, std::move(work), [this](std::exception_ptr failure) {
            if (failure) tally_.error("internal");
            progress_.finished();
        });
    }

    // Uses up one of the streams still to be opened and does nothing once they are all started or
    // stop() has cleared the count.
    void spawn_next_hold() {
        if (hold_remaining_ == 0) return;
        --hold_remaining_;
        start_coroutine(hold_one());
    }

    // The result of the wait is dropped, so a pause cut short by stop() looks like a completed
    // one. Callers check stopping_ again before they go on.
    asio::awaitable<void> pause(Slot& slot, std::chrono::milliseconds delay) {
        slot.timer.expires_after(delay);
        co_await slot.timer.async_wait(kUseTuple);
    }

    struct Exchange {
        // True for a 2xx answer. False covers both a failed connection and another status, which
        // may leave the stream open.
        bool ok = false;
        // Set only when the caller asked to return at the first event.
        bool first_event_seen = false;
    };

    // Sends the request and reads the answer. With `until_first_event`, returns as soon as the
    // first event arrived, leaving the rest of the stream unread.
    asio::awaitable<Exchange> exchange(Slot& slot, std::vector<char>& buffer,
                                       ResponseParser& parser, Clock::time_point intended,
                                       bool measured, bool until_first_event) {
        Exchange result;
        auto& stream = slot.stream;
        // An open connection left by the previous exchange is used again. When a connect is
        // needed, its time is part of the latency, because that counts from `intended`.
        if (!stream.is_open()) {
            const auto connected = co_await stream.connect(plan_.destination);
            if (!connected) {
                if (measured) tally_.error(connected.error());
                stream.close();
                co_return result;
            }
        }
        const auto& request = plan_.request;
        if (auto [ec, n] = co_await stream.write(asio::buffer(request)); ec) {
            // Once stopping_ is set, the failure comes from stop() aborting the stream and is no
            // error of the server.
            if (measured && !stopping_) tally_.error("write");
            stream.close();
            co_return result;
        }
        if (measured) tally_.bytes_sent += request.size();

        // The parser is shared by successive exchanges; without the reset it would still be in the
        // finished state of the last answer.
        parser.reset();
        EventCounter counter;
        std::size_t events = 0;
        std::optional<Clock::time_point> last_event;
        const bool streaming = plan_.options.stream;
        for (;;) {
            auto [ec, n] = co_await stream.read_some(asio::buffer(buffer));
            // Taken right after the read, so that parsing time does not enter the event timings.
            const auto now = Clock::now();
            if (ec) {
                // stream_truncated is a TLS peer closing without its closing alert, and is treated
                // like a plain end of file. That is a proper end only for a body delimited by the
                // close, which finish_at_eof() decides.
                const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
                if (eof && parser.finish_at_eof()) break;
                if (measured && !stopping_) tally_.error(eof ? "closed" : "read");
                stream.close();
                co_return result;
            }
            // Counts the bytes as read, so the response head and chunk framing are included.
            if (measured) tally_.bytes_received += n;
            std::size_t new_events = 0;
            const auto used = parser.feed({buffer.data(), n}, [&](std::string_view body) {
                if (streaming) new_events += counter.feed(body);
            });
            if (!used) {
                if (measured) tally_.error("parse");
                stream.close();
                co_return result;
            }
            if (new_events > 0) {
                // N events give one first-event time and N - 1 gaps. If the first read brings 3
                // events and the next brings 2, the gaps are 0, 0, d, 0, where d is the time
                // between the two reads.
                if (measured) {
                    if (!last_event) {
                        tally_.first_event_ns.push_back(ns_between(intended, now));
                    } else {
                        tally_.event_gap_ns.push_back(ns_between(*last_event, now));
                    }
                    // The others of this read arrived together with the first.
                    tally_.event_gap_ns.insert(tally_.event_gap_ns.end(), new_events - 1, 0);
                }
                events += new_events;
                last_event = now;
                // Leaves the connection open and the parser in the middle of the body; hold_one
                // goes on reading with the same parser.
                if (until_first_event) {
                    result.ok = parser.status() >= 200 && parser.status() < 300;
                    result.first_event_seen = true;
                    co_return result;
                }
            }
            if (parser.done()) break;
        }
        const int status = parser.status();
        const bool success = status >= 200 && status < 300;
        if (measured) {
            // Another status is counted under its own name, such as "status_503", and adds neither
            // a completed request nor a latency.
            if (success) {
                ++tally_.completed;
                tally_.latency_ns.push_back(ns_between(intended, Clock::now()));
                tally_.events += events;
            } else {
                tally_.error(fmt::format("status_{}", status));
            }
        }
        // The next exchange on this slot then finds the stream closed and connects again.
        if (!parser.keep_alive()) stream.close();
        result.ok = success;
        co_return result;
    }

    // Sends one request after another on one connection until the plan's end or stop(). A
    // connection has at most one request in flight, so in an open loop a slow answer delays the
    // next send but not its intended time.
    asio::awaitable<void> request_loop(unsigned index) {
        Slot slot(io_);
        Registration registration(*this, slot);
        std::vector<char> buffer(64 * 1024);
        ResponseParser parser;
        const auto& o = plan_.options;
        const bool open = o.rate > 0;
        // Open loop: connection k sends at start + k/R, then every C/R seconds, so the pool as a
        // whole keeps the rate at evenly spaced intended times.
        const auto period =
            open ? nanoseconds(static_cast<std::int64_t>(o.connections / o.rate * 1e9))
                 : nanoseconds{0};
        // With 4 connections at 100 requests/s the period is 40 ms and connection 3 starts 30 ms
        // after the start, so the pool sends at 0, 10, 20, 30, 40 ms and so on.
        auto intended =
            plan_.start +
            (open ? nanoseconds(static_cast<std::int64_t>(index / o.rate * 1e9)) : nanoseconds{0});
        while (!stopping_) {
            const auto now = Clock::now();
            if (open) {
                if (intended >= plan_.end) break;
                // When the intended time has already passed, the request goes out at once with the
                // old time, so the delay shows up in its latency.
                if (intended > now) {
                    slot.timer.expires_at(intended);
                    co_await slot.timer.async_wait(kUseTuple);
                    if (stopping_) break;
                }
            } else {
                if (now >= plan_.end) break;
                // Before the start the intended time is the start itself, so the wait below is not
                // counted as latency.
                intended = now < plan_.start ? plan_.start : now;
                if (now < plan_.start) {
                    slot.timer.expires_at(plan_.start);
                    co_await slot.timer.async_wait(kUseTuple);
                    if (stopping_) break;
                }
            }
            // Decided by the intended time alone: a request due just before the boundary is left
            // out even if it ends after it, and one due before the end counts even if its answer
            // comes later.
            const bool measured = intended >= plan_.measure_from;
            const auto outcome = co_await exchange(slot, buffer, parser, intended, measured, false);
            // This also covers a non-2xx answer after which the connection was closed. In an open
            // loop the pause does not move the schedule.
            if (!outcome.ok && !slot.stream.is_open() && !stopping_) {
                // A refused connection must not turn into a busy loop of reconnects.
                co_await pause(slot, std::chrono::milliseconds{10});
            }
            if (open) intended += period;
        }
        slot.stream.close();
    }

    // Opens one stream with up to three attempts, reports the outcome, starts the next stream and
    // then holds its own until stopped.
    asio::awaitable<void> hold_one() {
        Slot slot(io_);
        Registration registration(*this, slot);
        // Small: a held stream only waits, and there are thousands of them.
        std::vector<char> buffer(4 * 1024);
        ResponseParser parser;
        bool ready = false;
        for (int attempt = 0; attempt < 3 && !stopping_ && !ready; ++attempt) {
            if (attempt > 0) co_await pause(slot, std::chrono::milliseconds{100});
            // Passed as measured, so each failed attempt is counted as an error even if a later
            // one succeeds.
            const auto outcome = co_await exchange(slot, buffer, parser, Clock::now(), true, true);
            // A 2xx answer that ended without an event does not count as ready and is tried again.
            ready = outcome.ok && outcome.first_event_seen;
        }
        // Reported once, after the last attempt; run_hold waits until the ready and failed streams
        // add up to the total.
        progress_.add(ready ? &Progress::ready : &Progress::failed);
        if (ready) ++held_;
        // Passes the turn on before the hold begins, whether or not the opening worked. After the
        // hold would be too late: no more than the first `ramp` streams would be opened until some
        // ended.
        spawn_next_hold();
        if (!ready) {
            slot.stream.close();
            co_return;
        }
        // Hold: read whatever else comes until stopped. A stream that ends on its own is no
        // longer held.
        EventCounter counter;
        while (!stopping_ && !parser.done()) {
            auto [ec, n] = co_await slot.stream.read_some(asio::buffer(buffer));
            if (ec) break;
            const auto used = parser.feed({buffer.data(), n}, [&](std::string_view body) {
                tally_.events += counter.feed(body);
            });
            if (!used) break;
        }
        // Reached while stopping, the loop ended because of stop() and the stream still counts as
        // held. Otherwise it ended on its own and is taken out of the count again.
        if (!stopping_) {
            tally_.error("ended_while_held");
            --held_;
        }
        slot.stream.close();
    }

    const Plan& plan_;
    Progress& progress_;
    // The hint says that a single thread runs this context; stop() may still post to it from the
    // main thread.
    asio::io_context io_{1};
    std::thread thread_;
    // Not owned: each slot lives in the frame of its coroutine.
    std::unordered_set<Slot*> slots_;
    bool stopping_ = false;
    unsigned hold_remaining_ = 0;
    std::uint64_t held_ = 0;
    Tally tally_;
};

// Builds a chat request of `size` bytes, or the smallest possible one if `size` is less. With
// model "gpt-4o-mini" and no stream the fixed part is 70 bytes, so a size of 1000 adds 930 times
// 'x' and a size of 0 gives 70 bytes.
std::string chat_body(const Options& o, std::uint64_t size) {
    const std::string head =
        fmt::format(R"({{"model":"{}",{}"messages":[{{"role":"user","content":")", o.model,
                    o.stream ? R"("stream":true,)" : "");
    const std::string tail = R"("}]})";
    std::string body = head;
    // The 5 is the length of "Hello", which is part of every body.
    const std::size_t fixed = head.size() + tail.size() + 5;
    body += "Hello";
    if (size > fixed) body.append(size - fixed, 'x');
    body += tail;
    return body;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Header names compare without regard to case. The sizes are compared first because std::equal
// takes no end for the second range, and the casts are needed because tolower is undefined for
// negative values.
bool has_header(const Options& o, std::string_view name) {
    for (const auto& [key, value] : o.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// Leaves the three times unset for the caller. `body_bytes` is written by build_request, so it
// keeps its old value if the destination already fails.
std::expected<Plan, std::string> make_plan(const Options& options, std::uint64_t& body_bytes) {
    Plan plan;
    plan.options = options;
    auto destination = Destination::from(options);
    if (!destination) return std::unexpected(destination.error());
    plan.destination = std::move(*destination);
    auto request = build_request(options, body_bytes);
    if (!request) return std::unexpected(request.error());
    plan.request = std::move(*request);
    return plan;
}

// Held by pointer because a Worker cannot be moved: it contains an io_context, and its coroutines
// keep its address.
std::vector<std::unique_ptr<Worker>> make_workers(const Plan& plan, Progress& progress) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < plan.options.threads; ++t) {
        workers.push_back(std::make_unique<Worker>(plan, progress));
    }
    return workers;
}

void stop_and_merge(std::vector<std::unique_ptr<Worker>>& workers, Report& report) {
    // All workers are told to stop before the first join, so that they wind down side by side.
    // Merging waits for the joins because the threads write their tallies without a lock.
    for (auto& w : workers) w->stop();
    for (auto& w : workers) w->join();
    for (auto& w : workers) {
        report.tally.merge(std::move(w->tally()));
        report.held += w->held();
    }
}

}  // namespace

// The body comes from the file if one is named; otherwise it is generated for a POST or when a
// size was given, and is empty in other cases. Host, Content-Type and Accept get defaults unless
// the caller's headers already name them.
std::expected<std::string, std::string> build_request(const Options& o, std::uint64_t& body_bytes) {
    std::string body;
    if (!o.body_file.empty()) {
        auto read = read_file(o.body_file);
        if (!read) return std::unexpected(read.error());
        body = std::move(*read);
    } else if (o.method == "POST" || o.body_size) {
        body = chat_body(o, o.body_size.value_or(0));
    }
    body_bytes = body.size();
    std::string request = fmt::format("{} {} HTTP/1.1\r\n", o.method, o.request_path);
    if (!has_header(o, "host")) {
        request += fmt::format("Host: {}\r\n", o.tls_host.empty() ? "localhost" : o.tls_host);
    }
    if (!body.empty() && !has_header(o, "content-type")) {
        request += "Content-Type: application/json\r\n";
    }
    if (o.stream && !has_header(o, "accept")) request += "Accept: text/event-stream\r\n";
    for (const auto& [name, value] : o.headers) request += fmt::format("{}: {}\r\n", name, value);
    // A POST with an empty body still states a length of 0, so that the server knows that no body
    // follows.
    if (!body.empty() || o.method == "POST") {
        request += fmt::format("Content-Length: {}\r\n", body.size());
    }
    request += "\r\n";
    request += body;
    return request;
}

std::expected<Report, std::string> run_load(const Options& options) {
    Report report;
    auto plan = make_plan(options, report.body_bytes);
    if (!plan) return std::unexpected(plan.error());
    Progress progress;
    auto workers = make_workers(*plan, progress);

    // Time for the threads to start and connect before the first intended send.
    plan->start = Clock::now() + std::chrono::milliseconds{100};
    plan->measure_from =
        plan->start + nanoseconds(static_cast<std::int64_t>(options.warmup_s * 1e9));
    plan->end =
        plan->measure_from + nanoseconds(static_cast<std::int64_t>(options.duration_s * 1e9));
    // Deals connections out in turn: 5 connections on 2 workers give 0, 2, 4 and 1, 3. The index
    // also sets the send offset in an open loop. There must be at least one worker, which
    // parse_options ensures by refusing 0 threads.
    for (unsigned c = 0; c < options.connections; ++c) workers[c % workers.size()]->spawn_loop(c);
    for (auto& w : workers) w->start();
    {
        // Requests in flight at the end get a few seconds to finish; after that they are cut.
        std::unique_lock lock(progress.mutex);
        progress.changed.wait_until(lock, plan->end + std::chrono::seconds{5},
                                    [&] { return progress.active == 0; });
    }
    // The lock has to be released by now: finishing coroutines take the same mutex, and the joins
    // would wait for them forever.
    stop_and_merge(workers, report);

    report.mode = options.rate > 0 ? "open" : "closed";
    report.label = options.label;
    // The configured length of the measured window, not the time the run took.
    report.duration_s = options.duration_s;
    report.target_rate = options.rate;
    report.connections = options.connections;
    report.stream = options.stream;
    return report;
}

std::expected<Report, std::string> run_hold(const Options& input) {
    Options options = input;
    // Forced on because a stream is ready at its first event, and exchange() counts events only
    // when streaming.
    options.stream = true;
    Report report;
    auto plan = make_plan(options, report.body_bytes);
    if (!plan) return std::unexpected(plan.error());

    // Blocked before the threads start, so that only the signalfd below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // New threads inherit the mask, so the workers have these signals blocked too.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) return std::unexpected("signalfd failed");

    Progress progress;
    auto workers = make_workers(*plan, progress);
    plan->start = plan->measure_from = Clock::now();
    plan->end = Clock::time_point::max();
    const unsigned total = options.hold_streams;
    const auto threads = static_cast<unsigned>(workers.size());
    for (unsigned t = 0; t < threads; ++t) {
        // Spreads the remainder over the first threads: 10 streams on 4 threads become 3, 3, 2, 2.
        const unsigned count = total / threads + (t < total % threads ? 1 : 0);
        // Each thread opens at least one stream at a time, so a ramp smaller than the number of
        // threads is exceeded.
        workers[t]->spawn_holds(count, std::max(1u, options.hold_ramp / threads));
    }
    const auto began = Clock::now();
    for (auto& w : workers) w->start();
    {
        std::unique_lock lock(progress.mutex);
        // After five minutes the run goes on with the streams that are ready by then.
        progress.changed.wait_for(lock, std::chrono::minutes{5},
                                  [&] { return progress.ready + progress.failed >= total; });
        // Printed under the lock, as workers may still be changing the counter after a timeout.
        // The flush matters when the output is a pipe, where the line would otherwise stay in the
        // buffer.
        std::printf("ready %u\n", progress.ready);
        std::fflush(stdout);
    }
    // Here the duration is the time it took to open the streams, not how long they were held.
    report.duration_s = std::chrono::duration<double>(Clock::now() - began).count();

    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Without a limit this is -1, which poll takes as waiting forever; hold_end is then not used.
    const int timeout_ms =
        options.hold_seconds > 0 ? static_cast<int>(options.hold_seconds * 1000) : -1;
    const auto hold_end = Clock::now() + std::chrono::milliseconds{timeout_ms};
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            // Worked out anew each round, so input or an interrupted call does not prolong the
            // hold. The floor of 0 matters because poll treats a negative timeout as endless.
            wait = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(hold_end - Clock::now())
                       .count()));
        }
        const int n = ::poll(fds, 2, wait);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents) {
            char scratch[256];
            // Input is read and dropped, since poll would otherwise report it again at once. End
            // of file or a read error ends the hold.
            if (::read(STDIN_FILENO, scratch, sizeof(scratch)) <= 0) break;
        }
    }
    ::close(signal_fd);
    stop_and_merge(workers, report);
    report.mode = "hold";
    report.label = options.label;
    // The number of streams asked for; those still open at the stop are in report.held.
    report.connections = total;
    report.stream = true;
    return report;
}

}  // namespace trevalo::bench
