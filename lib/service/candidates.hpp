#pragma once

// How the services rank the resolved backends of a model. Costs are input + output prices; a
// cost that is not a number never wins a comparison, so it neither displaces a pick nor is
// displaced when it came first.

#include <span>
#include <vector>

#include "registry/types.hpp"

namespace trevalo::service {

double cost_of(const registry::Backend& backend) noexcept;

// The first backend of lowest cost; `backends` must not be empty.
const registry::Backend& cheapest_backend(std::span<const registry::Backend> backends) noexcept;
// The first backend of lowest priority number; `backends` must not be empty.
const registry::Backend& preferred_backend(std::span<const registry::Backend> backends) noexcept;

// A copy ordered by priority, smallest first; equal priorities keep their order.
std::vector<registry::Backend> by_priority(std::span<const registry::Backend> backends);
// A copy ordered by cost, then (for equal or incomparable costs) by priority; otherwise equal
// backends keep their order.
std::vector<registry::Backend> by_cost_then_priority(std::span<const registry::Backend> backends);

}  // namespace trevalo::service
