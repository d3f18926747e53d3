#pragma once

// State that only the checked builds keep, for the preconditions that have to remember something
// (that a parser failed, what a scope installed). Elsewhere it is empty: set() does nothing and
// get() gives T{}, so read it only inside TREVALO_EXPECTS. Declare the member
// [[no_unique_address]], so that it takes no room there.

#include <utility>

#include "check/expects.hpp"

namespace trevalo::check {

#if defined(TREVALO_CHECKED)

template <class T>
class Tracked {
  public:
    void set(T value) { value_ = std::move(value); }
    const T& get() const noexcept { return value_; }

  private:
    T value_{};
};

#else

template <class T>
class Tracked {
  public:
    void set(const T&) noexcept {}
    T get() const noexcept { return T{}; }
};

#endif

}  // namespace trevalo::check
