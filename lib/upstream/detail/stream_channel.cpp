/*
 * Passes body blocks from a producer to one consumer, through a bounded queue or straight to a
 * waiting completion. One mutex guards the queue, the flags and the waiter, while hooks and
 * completions are called after it is released, so they may call back into the channel without
 * deadlock. The hooks are read without the lock and must be set before use.
 */
#include "upstream/detail/stream_channel.hpp"

namespace trevalo::upstream::detail {

// Blocks still queued come out before the end or the error. An empty outer optional means nothing
// is ready yet; an empty inner one means the body ended.
std::optional<StreamChannel::Result> StreamChannel::take_locked(bool& resume) {
    if (!blocks_.empty()) {
        std::string block = std::move(blocks_.front());
        blocks_.pop_front();
        buffered_ -= block.size();
        // Resume at half full rather than empty, so the next blocks are on their way while the
        // consumer works through the rest.
        if (paused_ && buffered_ <= limit_ / 2) {
            // With a limit of 100 and blocks of 60 and 40 queued, a refused offer pauses; taking
            // the 60 leaves 40, at most 50, and resumes.
            paused_ = false;
            resume = true;
        }
        return Result(std::move(block));
    }
    if (closed_) {
        if (error_) return Result(std::unexpected(*error_));
        return Result(std::nullopt);
    }
    return std::nullopt;
}

std::optional<StreamChannel::Result> StreamChannel::try_take() {
    bool resume = false;
    std::optional<Result> result;
    {
        std::lock_guard lock(mutex_);
        result = take_locked(resume);
    }
    if (resume) hooks_.resume();
    return result;
}

void StreamChannel::wait(Completion<Result> waiter) {
    bool resume = false;
    std::optional<Result> result;
    {
        std::lock_guard lock(mutex_);
        result = take_locked(resume);
        // Stored under the same lock as the check, so no block can slip in between unnoticed. A
        // waiter therefore implies an empty queue.
        if (!result) waiter_ = std::move(waiter);
    }
    if (resume) hooks_.resume();
    if (result) waiter(std::move(*result));
}

std::size_t StreamChannel::buffered_bytes() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

void StreamChannel::abandon() {
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        open = !closed_;
        blocks_.clear();
        buffered_ = 0;
    }
    if (open) hooks_.abandon();
}

bool StreamChannel::offer(std::string_view block) {
    Completion<Result> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiter_) {
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        } else if (buffered_ > 0 && buffered_ + block.size() > limit_) {
            // A block larger than the limit is accepted into an empty buffer; otherwise it would
            // be refused forever.
            paused_ = true;
            return false;
        } else {
            blocks_.emplace_back(block);
            buffered_ += block.size();
            return true;
        }
    }
    waiter(Result(std::string(block)));
    return true;
}

void StreamChannel::close(std::optional<HttpError> error) {
    Completion<Result> waiter;
    std::optional<Result> result;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        error_ = std::move(error);
        if (!waiter_) return;
        waiter = std::move(waiter_);
        waiter_ = nullptr;
        bool resume = false;
        // Always yields a result, since closed_ is now set.
        result = take_locked(resume);
    }
    waiter(std::move(*result));
}

void StreamChannel::keep_waiter_until_exit() {
    std::lock_guard lock(mutex_);
    // The wrapper's empty body means the waiter is held, not completed.
    if (waiter_) keep_until_exit([waiter = std::move(waiter_)]() mutable {});
    waiter_ = nullptr;
    closed_ = true;
}

}  // namespace trevalo::upstream::detail
