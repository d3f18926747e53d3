/*
 * Records events as owned copies, and for the life of a scope swaps a recording configuration in
 * for the process-wide one. The `ScopedCapture` constructor publishes a state that holds its sink
 * and keeps the state it replaced, which the destructor publishes again. Events may arrive from
 * several threads, so the recorded list is touched only under the sink's mutex.
 */
#include "diag/capture.hpp"

#include <algorithm>

#include "check/expects.hpp"
#include "diag/detail/state.hpp"
#include "diag/line.hpp"

namespace trevalo::diag {

namespace {

// Recurses to the parent before appending, so the outermost span comes first; a null node ends the
// chain.
void collect_spans(const SpanNode* node, std::vector<CapturedSpan>& out) {
    if (node == nullptr) return;
    collect_spans(node->parent.get(), out);
    out.push_back(CapturedSpan{node->name, node->fields});
}

}  // namespace

std::optional<std::string_view> CapturedEvent::field(std::string_view name) const {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    if (found == fields.end()) return std::nullopt;
    // The view points into this event's own string, so it must not outlive the event.
    return std::string_view(found->value);
}

void CaptureSink::write(const Event& event) {
    // The event's views die when this call returns, so everything is copied. Copying and
    // formatting happen before the lock, which then covers just the append.
    CapturedEvent captured{
        .level = event.level,
        .target = std::string(event.target),
        .message = std::string(event.message),
        .fields = {event.fields.begin(), event.fields.end()},
        .spans = {},
        .line = format_line(event, false),
    };
    collect_spans(event.span, captured.spans);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
    auto installation = std::make_shared<const detail::Installation>();
    // The handle is made before the installation is moved into the state below; afterwards the
    // local pointer would be null.
    handle_ = ReloadHandle(installation);
    previous_ = detail::exchange(std::make_shared<const detail::State>(
        detail::State{std::move(filter), sink_, std::move(installation)}));
}

ScopedCapture::~ScopedCapture() {
    const auto replaced = detail::exchange(std::move(previous_));
    // Another capture that began meanwhile, on another thread, and is still running would lose
    // its installation here; or it ended first and put back this one's predecessor.
    TREVALO_EXPECTS(replaced != nullptr && replaced->sink == sink_,
                    "a ScopedCapture ended while another installation was in place");
}

bool ScopedCapture::contains(std::string_view message) const {
    // One copy supplies both iterators; calling `events()` twice would pair iterators of two
    // different vectors.
    const auto recorded = events();
    return std::any_of(recorded.begin(), recorded.end(),
                       [&](const CapturedEvent& e) { return e.message == message; });
}

}  // namespace trevalo::diag
