#pragma once

// One thread of its own that runs the tasks handed to it one after another, in the order given.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trevalo::mcp {

class TaskThread {
  public:
    using Task = std::move_only_function<void()>;

    TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;
    ~TaskThread() { stop(); }

    // Queues `task` (taking it) and returns true; once stop() has begun, leaves it and returns
    // false.
    bool try_post(Task& task);
    // Runs what is queued, then ends and joins the thread. Idempotent.
    void stop();
    // Whether the caller runs on this thread.
    bool is_current() const noexcept { return std::this_thread::get_id() == id_; }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace trevalo::mcp
