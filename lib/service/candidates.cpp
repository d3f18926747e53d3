#include "service/candidates.hpp"

#include <algorithm>

#include "check/expects.hpp"

namespace trevalo::service {
namespace {

bool cheaper_or_preferred(const registry::Backend& a, const registry::Backend& b) noexcept {
    const double cost_a = cost_of(a);
    const double cost_b = cost_of(b);
    if (cost_a < cost_b) return true;
    if (cost_a > cost_b) return false;
    return a.priority < b.priority;
}

}  // namespace

double cost_of(const registry::Backend& backend) noexcept {
    return backend.input_cost + backend.output_cost;
}

const registry::Backend& cheapest_backend(std::span<const registry::Backend> backends) noexcept {
    TREVALO_EXPECTS(!backends.empty(), "the cheapest of no backends asked for");
    const registry::Backend* pick = &backends.front();
    for (const auto& backend : backends.subspan(1)) {
        if (cost_of(*pick) > cost_of(backend)) pick = &backend;
    }
    return *pick;
}

const registry::Backend& preferred_backend(std::span<const registry::Backend> backends) noexcept {
    TREVALO_EXPECTS(!backends.empty(), "the preferred of no backends asked for");
    const registry::Backend* pick = &backends.front();
    for (const auto& backend : backends.subspan(1)) {
        if (backend.priority < pick->priority) pick = &backend;
    }
    return *pick;
}

std::vector<registry::Backend> by_priority(std::span<const registry::Backend> backends) {
    std::vector<registry::Backend> sorted(backends.begin(), backends.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    return sorted;
}

std::vector<registry::Backend> by_cost_then_priority(std::span<const registry::Backend> backends) {
    // With a cost that is not a number this comparison is no strict weak order (it can run in a
    // circle), which std::stable_sort does not allow. An insertion sort gives a definite, stable
    // result for any comparison, and candidate lists are a handful of entries.
    std::vector<registry::Backend> sorted(backends.begin(), backends.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        std::size_t j = i;
        while (j > 0 && cheaper_or_preferred(sorted[i], sorted[j - 1])) --j;
        std::rotate(sorted.begin() + static_cast<std::ptrdiff_t>(j),
                    sorted.begin() + static_cast<std::ptrdiff_t>(i),
                    sorted.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return sorted;
}

}  // namespace trevalo::service
