/*
 * Wraps each request in a root span and logs its start and its outcome under one target. The span
 * goes into the request's values before the inner handler runs, and the same span then carries the
 * closing events with latency and status.
 */
#include "http/trace.hpp"

#include <fmt/format.h>

#include <chrono>

#include "diag/filter.hpp"
#include "diag/log.hpp"
#include "diag/redact.hpp"

namespace trevalo::http {

namespace {

using diag::kHttpTraceTarget;
using diag::Level;

// duration_cast drops the fraction, so 1999 microseconds count as 1 millisecond.
std::string latency_text(std::chrono::steady_clock::duration elapsed) {
    std::string text =
        diag::render_value(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    text += " ms";
    return text;
}

}  // namespace

Layer trace_layer() {
    return [](Request& request, const Handler& next) -> asio::awaitable<Response> {
        const auto start = std::chrono::steady_clock::now();
        diag::Span span = diag::Span::root(Level::Debug, kHttpTraceTarget, "request");
        // Fields are built, and the URI redacted, only for a recorded span.
        if (span.recorded()) {
            span = std::move(span)
                       .field("method", request.method)
                       .field("uri", diag::redact_token_query(request.target))
                       .field("version", version_text(request.version));
        }
        // Must precede next(), or the inner handlers would not find the span.
        request.values.insert(RequestSpan{span});
        TREVALO_EVENT(Level::Debug, kHttpTraceTarget).in(span).msg("started processing request");

        Response response = co_await next(request);

        // Covers the time until next() yields its Response; later use of that object is not
        // counted.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        TREVALO_EVENT(Level::Debug, kHttpTraceTarget)
            .in(span)
            .field("latency", latency_text(elapsed))
            .field("status", response.status)
            .msg("finished processing request");
        // A 503 is logged twice, here and above; a 404 only above.
        if (response.status >= 500) {
            TREVALO_EVENT(Level::Error, kHttpTraceTarget)
                .in(span)
                .field("classification", fmt::format("Status code: {} {}", response.status,
                                                     reason_phrase(response.status)))
                .field("latency", latency_text(elapsed))
                .msg("response failed");
        }
        co_return response;
    };
}

}  // namespace trevalo::http
