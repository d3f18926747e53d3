#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "diag/field.hpp"
#include "diag/level.hpp"
#include "diag/span.hpp"

namespace trevalo::diag {

// What a sink receives: views that are valid only during `Sink::write`.
struct Event {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    const SpanNode* span = nullptr;  // innermost enclosing span; outer ones via `parent`
};

// Where enabled events go. Called from any thread at once.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

}  // namespace trevalo::diag
