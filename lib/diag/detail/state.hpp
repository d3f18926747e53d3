#pragma once

// Internals shared by the facility, spans and the capturing helpers; not
// for use outside lib/diag.

#include <memory>
#include <string_view>

#include "diag/event.hpp"
#include "diag/filter.hpp"

namespace trevalo::diag::detail {

// Identity of one installation; reload handles point at it weakly.
struct Installation {};

// One immutable configuration of the facility. Every change publishes a new
// one, so a reader holding a copy never sees a half-made change.
struct State {
    Filter filter;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<const Installation> installation;
};

// The published state when it enables this event, else null.
std::shared_ptr<const State> acquire(Level level, std::string_view target) noexcept;

bool is_enabled(Level level, std::string_view target) noexcept;

// Publishes `next` (null uninstalls) and returns the state it replaced.
std::shared_ptr<const State> exchange(std::shared_ptr<const State> next);

}  // namespace trevalo::diag::detail
