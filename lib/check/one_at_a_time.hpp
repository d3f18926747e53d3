#pragma once

// For an object whose operations must not overlap (the reads of a stream, the I/O of a
// connection), including operations that wait: each takes a turn for as long as it runs, and one
// that starts while another holds the turn fails its precondition. Not a lock: it does not order
// threads, it only catches the caller that breaks the rule. In unchecked builds it is empty and
// takes nothing.
//
//     const auto turn = reads_.take("two reads of one stream at once");

#include <source_location>

#include "check/expects.hpp"

namespace trevalo::check {

#if defined(TREVALO_CHECKED)

class OneAtATime {
  public:
    // Held by the operation under way; the turn ends with it.
    class [[nodiscard]] Turn {
      public:
        explicit Turn(OneAtATime& owner) noexcept : owner_(owner) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { owner_.busy_ = false; }

      private:
        OneAtATime& owner_;
    };

    // `overlap` says what the caller did when another operation still holds the turn.
    Turn take(const char* overlap,
              std::source_location where = std::source_location::current()) noexcept {
        if (busy_) fail(overlap, "no other operation under way", where.file_name(), where.line());
        busy_ = true;
        return Turn(*this);
    }

    // Whether an operation holds the turn, for preconditions of the operations that need none.
    bool busy() const noexcept { return busy_; }

  private:
    bool busy_ = false;
};

#else

class OneAtATime {
  public:
    class [[nodiscard]] Turn {
      public:
        // User-provided, so that an unused turn draws no warning.
        ~Turn() {}
    };

    static Turn take(const char*, std::source_location = std::source_location::current()) noexcept {
        return {};
    }
    static constexpr bool busy() noexcept { return false; }
};

#endif

}  // namespace trevalo::check
