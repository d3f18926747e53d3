#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trevalo::upstream::detail {

class Transfer;

// The one curl thread of the process: it owns the multi handle and makes every curl call on easy
// handles, shares and the multi handle. Other threads hand it work through `post`. Started on
// first use; stopped when the process exits.
class CurlEngine {
  public:
    static CurlEngine& instance();

    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    bool running() const { return multi_ != nullptr; }

    // Stops the curl thread: transfers still open are abandoned, their completions neither run
    // nor destroyed, and later work runs on the calling thread. Idempotent; the destructor stops
    // the thread too, but only after every io_context of the program may be gone.
    void stop();

    // Runs `work` on the curl thread. Once the thread has stopped (process exit), runs it on the
    // calling thread instead, so clean-up still happens.
    void post(std::move_only_function<void()> work);

    // Curl thread only.
    void start(std::shared_ptr<Transfer> transfer);
    void abort(const std::shared_ptr<Transfer>& transfer);
    void resume(const std::shared_ptr<Transfer>& transfer);
    // Opens a streamed transfer whose head has arrived once the current round of curl work is
    // done: a small answer is by then buffered whole, so its consumer is woken once, not once
    // for the head, once per block and once for the end.
    void open_soon(std::shared_ptr<Transfer> transfer);

  private:
    CurlEngine();
    ~CurlEngine();

    void run();
    void complete_finished();
    void open_pending();
    void stop_transfers();

    std::mutex mutex_;
    std::vector<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    bool stopped_ = false;

    CURLM* multi_ = nullptr;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;  // curl thread only
    std::vector<std::shared_ptr<Transfer>> opening_;                  // curl thread only
    std::thread thread_;
};

}  // namespace trevalo::upstream::detail
