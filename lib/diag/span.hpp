#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/field.hpp"
#include "diag/level.hpp"

namespace trevalo::diag {

// One recorded span; events inside it show its name and fields.
struct SpanNode {
    Level level = Level::Info;
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const SpanNode> parent;  // nearest recorded enclosing span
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
