/*
 * Keeps what the fake received and how its answers ended, in three lists behind one mutex. Serving
 * threads append, and tests read copies or block until a list is long enough.
 */
#include "fake_upstream/request_log.hpp"

#include <algorithm>
#include <cctype>

namespace trevalo::fake_upstream {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// The view points into this record's own strings, so it must not outlive the record or a change to
// its headers.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

void RequestLog::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    recorded_.notify_all();
}

// No notification here, because neither wait looks at connects_.
void RequestLog::record_connect(ConnectRecord connect) {
    std::lock_guard lock(mutex_);
    connects_.push_back(std::move(connect));
}

void RequestLog::record_answer(AnswerRecord answer) {
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    recorded_.notify_all();
}

std::vector<AnswerRecord> RequestLog::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

bool RequestLog::wait_for_answers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Both waits share one condition variable, so a new request wakes this one too; the predicate
    // is checked again under the lock each time.
    return recorded_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
}

std::vector<RecordedRequest> RequestLog::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ConnectRecord> RequestLog::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

std::size_t RequestLog::size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool RequestLog::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Waits compare against list sizes, so their counts start from zero again after this.
void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    connects_.clear();
    answers_.clear();
}

}  // namespace trevalo::fake_upstream
