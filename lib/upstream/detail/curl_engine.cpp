#include "upstream/detail/curl_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "upstream/detail/completion.hpp"
#include "upstream/detail/transfer.hpp"

namespace trevalo::upstream::detail {
namespace {

// Idle connections kept per client: in effect unlimited (curl's default keeps four per transfer
// in flight and closes the rest).
constexpr long connection_cache_size = 1'000'000;
constexpr int poll_timeout_ms = 10'000;

std::set<int> open_descriptors() {
    std::set<int> descriptors;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return descriptors;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) descriptors.insert(fd);
    }
    ::closedir(dir);
    return descriptors;
}

// curl_multi_init opens a socket pair for curl_multi_wakeup without close-on-exec and offers no
// way to reach it, so mark the sockets that appeared meanwhile.
CURLM* make_multi_handle() {
    const std::set<int> before = open_descriptors();
    CURLM* multi = curl_multi_init();
    for (const int fd : open_descriptors()) {
        struct stat info {};
        if (before.contains(fd) || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

}  // namespace

void keep_until_exit(std::move_only_function<void()> keep) {
    // Never destroyed, and reachable to the end, so leak checkers do not report what it holds.
    struct Kept {
        std::mutex mutex;
        std::vector<std::move_only_function<void()>> items;
    };
    static Kept* const kept = new Kept();
    std::lock_guard lock(kept->mutex);
    kept->items.push_back(std::move(keep));
}

CurlEngine& CurlEngine::instance() {
    static CurlEngine engine;
    return engine;
}

CurlEngine::CurlEngine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    multi_ = make_multi_handle();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connection_cache_size);

    // Signals are for the threads that wait for them; the curl thread starts with all blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setname_np(thread_.native_handle(), "trevalo-curl");
}

CurlEngine::~CurlEngine() {
    stop();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlEngine::stop() {
    if (multi_ == nullptr) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
}

void CurlEngine::post(std::move_only_function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_ && multi_ != nullptr) {
            queue_.push_back(std::move(work));
            // Under the lock: the multi handle outlives `stopped_` turning true, not this call.
            curl_multi_wakeup(multi_);
            return;
        }
    }
    work();
}

void CurlEngine::run() {
    std::vector<std::move_only_function<void()>> work;
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            work.swap(queue_);
            stopping = stopping_;
        }
        for (auto& item : work) item();
        work.clear();
        if (stopping) break;

        int running = 0;
        curl_multi_perform(multi_, &running);
        complete_finished();
        open_pending();
        curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms, nullptr);
    }
    stop_transfers();
}

void CurlEngine::complete_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        const auto found = transfers_.find(easy);
        if (found == transfers_.end()) continue;
        const std::shared_ptr<Transfer> transfer = std::move(found->second);
        transfers_.erase(found);
        curl_multi_remove_handle(multi_, easy);
        transfer->finish(code);
    }
}

void CurlEngine::open_soon(std::shared_ptr<Transfer> transfer) {
    opening_.push_back(std::move(transfer));
}

void CurlEngine::open_pending() {
    // Opening only posts the completion to the consumer's executor: nothing re-enters here.
    for (const auto& transfer : opening_) transfer->open();
    opening_.clear();
}

void CurlEngine::start(std::shared_ptr<Transfer> transfer) {
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    if (stopping) {
        transfer->keep_until_exit();
        return;
    }
    if (transfer->stop_requested()) {
        transfer->cancel();
        return;
    }
    if (auto begun = transfer->begin(); !begun) {
        transfer->fail(std::move(begun.error()));
        return;
    }
    if (curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
        transfer->fail({HttpErrorKind::Transfer, "could not start the request"});
        return;
    }
    transfers_.emplace(transfer->easy(), std::move(transfer));
}

void CurlEngine::abort(const std::shared_ptr<Transfer>& transfer) {
    const auto found = transfers_.find(transfer->easy());
    if (found == transfers_.end()) return;
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, transfer->easy());
    transfer->cancel();
}

void CurlEngine::resume(const std::shared_ptr<Transfer>& transfer) {
    if (transfers_.contains(transfer->easy())) curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
}

// The process is exiting: close every transfer still open. Their waiting coroutines may belong to
// io_contexts that are already destroyed, so their handlers are kept, neither run nor destroyed.
void CurlEngine::stop_transfers() {
    for (auto& [easy, transfer] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        transfer->keep_until_exit();
    }
    transfers_.clear();  // may post clean-up work of clients released with their last transfer
    for (;;) {
        std::vector<std::move_only_function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                stopped_ = true;
                return;
            }
            work.swap(queue_);
        }
        for (auto& item : work) item();
    }
}

}  // namespace trevalo::upstream::detail
