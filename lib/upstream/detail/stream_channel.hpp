#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/detail/completion.hpp"
#include "upstream/http_error.hpp"

namespace trevalo::upstream::detail {

// The bounded hand-over of a streamed body from curl's write callback to the consumer. The curl
// side pauses the transfer when the buffer is full; the consumer's reads ask for it to resume.
class StreamChannel {
  public:
    using Result = std::expected<std::optional<std::string>, HttpError>;

    struct Hooks {
        std::function<void()> resume;   // ask the curl thread to unpause the transfer
        std::function<void()> abandon;  // ask the curl thread to end the transfer
    };

    explicit StreamChannel(std::size_t limit) : limit_(limit) {}
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Consumer side, any thread. `wait` is for when `try_take` found nothing; its completion runs
    // once a block, the end or an error is there (at once if one arrived meanwhile).
    std::optional<Result> try_take();
    void wait(Completion<Result> waiter);
    std::size_t buffered_bytes() const;
    void abandon();  // the consumer is gone

    // Curl side. `offer` returns false when the block must be refused with a pause; curl offers
    // it again after `resume`.
    bool offer(std::string_view block);
    void close(std::optional<HttpError> error);
    void keep_waiter_until_exit();

  private:
    std::optional<Result> take_locked(bool& resume);

    mutable std::mutex mutex_;
    std::deque<std::string> blocks_;
    std::size_t buffered_ = 0;
    const std::size_t limit_;
    bool paused_ = false;
    bool closed_ = false;
    std::optional<HttpError> error_;
    Completion<Result> waiter_;
    Hooks hooks_;
};

}  // namespace trevalo::upstream::detail
