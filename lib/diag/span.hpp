#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/field.hpp"
#include "diag/level.hpp"

namespace trevalo::diag {

// A text made once from data that no longer changes, by whichever thread asks first; a copy
// starts without it.
class RenderedOnce {
  public:
    RenderedOnce() = default;
    RenderedOnce(const RenderedOnce&) noexcept {}
    RenderedOnce& operator=(const RenderedOnce&) = delete;
    ~RenderedOnce() { delete text_.load(std::memory_order_relaxed); }

    template <typename Render>
    std::string_view get(Render&& render) const {
        if (const std::string* text = text_.load(std::memory_order_acquire)) return *text;
        auto made = std::make_unique<const std::string>(render());
        const std::string* first = nullptr;
        if (text_.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            return *made.release();
        return *first;
    }
    // For the one owner of data that is about to change.
    void reset() noexcept { delete text_.exchange(nullptr, std::memory_order_relaxed); }

  private:
    mutable std::atomic<const std::string*> text_{nullptr};
};

// One recorded span; events inside it show its name and fields.
struct SpanNode {
    Level level = Level::Info;
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const SpanNode> parent;  // nearest recorded enclosing span
    // The uncoloured line prefix of this span and its ancestors, made by the first line that
    // shows it: every line of a request repeats it.
    RenderedOnce plain_prefix{};
};

// A span is a value handed down with the work it describes (coroutines move
// between threads, so there is no "current span" per thread). Copies share
// the recorded data. A span the filter disables at opening records nothing
// and stands for its nearest recorded ancestor, so events inside it still
// show the enclosing spans.
class Span {
  public:
    // No enclosing span.
    Span() = default;

    static Span root(Level level, std::string_view target, std::string_view name);
    Span child(Level level, std::string_view target, std::string_view name) const;

    // Adds a field while the span is being built, e.g.
    // `Span::root(...).field("method", "POST").field("uri", uri)`.
    template <typename T>
    Span field(std::string_view name, const T& value) && noexcept {
        if (recorded_) {
            try {
                add_field(Field{std::string(name), render_value(value)});
            } catch (...) {
                // A span missing a field beats a request failing over a log line.
            }
        }
        return std::move(*this);
    }

    // This span's own data when it is recorded; else its nearest recorded
    // ancestor's, or null.
    const SpanNode* node() const noexcept { return node_.get(); }
    bool recorded() const noexcept { return recorded_; }

  private:
    Span(std::shared_ptr<SpanNode> node, bool recorded) noexcept
        : node_(std::move(node)), recorded_(recorded) {}

    void add_field(Field field);

    std::shared_ptr<SpanNode> node_;
    bool recorded_ = false;
};

}  // namespace trevalo::diag
