#pragma once

// For an object whose callbacks must not call back into it (a map that must not change while it
// is walked): the object marks itself on the calling thread while it runs the callback, and its
// other operations check that they are not called under that mark. Marks nest and end with their
// scope, which must not span a suspension of a coroutine. In unchecked builds it marks nothing.
//
//     const check::ThreadMark walking(this);
//     ...
//     TREVALO_EXPECTS(!check::ThreadMark::holds(this), "the map changed while it was walked");

#include "check/expects.hpp"

namespace trevalo::check {

#if defined(TREVALO_CHECKED)

class ThreadMark {
  public:
    explicit ThreadMark(const void* object) noexcept : object_(object), outer_(innermost()) {
        innermost() = this;
    }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;
    ~ThreadMark() { innermost() = outer_; }

    // Whether `object` is marked on the calling thread.
    static bool holds(const void* object) noexcept {
        for (const ThreadMark* mark = innermost(); mark != nullptr; mark = mark->outer_) {
            if (mark->object_ == object) return true;
        }
        return false;
    }

  private:
    static const ThreadMark*& innermost() noexcept {
        thread_local const ThreadMark* mark = nullptr;
        return mark;
    }

    const void* object_;
    const ThreadMark* outer_;
};

#else

class ThreadMark {
  public:
    explicit ThreadMark(const void*) noexcept {}
    // User-provided, so that an unused mark draws no warning.
    ~ThreadMark() {}
    static constexpr bool holds(const void*) noexcept { return false; }
};

#endif

}  // namespace trevalo::check
