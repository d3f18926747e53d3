#pragma once

#include "diag/span.hpp"
#include "http/router.hpp"

namespace trevalo::http {

// The span the tracing layer opened for a request, kept in its values so
// that the code inside can log within it.
struct RequestSpan {
    diag::Span span;
};

// Request tracing, target `http_trace`: a debug span "request" with the
// method, the URI (the `token` query value redacted) and the version; debug
// events "started processing request" and "finished processing request"
// (latency and status); an error event "response failed" for a 5xx status.
Layer trace_layer();

}  // namespace trevalo::http
