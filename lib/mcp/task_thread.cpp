#include "mcp/task_thread.hpp"

#include <utility>

namespace trevalo::mcp {

TaskThread::TaskThread() : thread_([this] { run(); }) {
    // Read by other threads only through tasks they post, which the mutex orders after this.
    id_ = thread_.get_id();
}

bool TaskThread::try_post(Task& task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    // A task cannot wait for its own thread: that thread ends by itself after the task.
    if (is_current()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void TaskThread::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace trevalo::mcp
