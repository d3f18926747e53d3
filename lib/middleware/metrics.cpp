/*
 * Keeps request statistics per client address and renders them, with the process-wide totals, as
 * JSON. A caller obtains an address's record from Metrics::ip() and reports each request to it as
 * a start and later a finish; the detailed report snapshots each record through to_info() and
 * formats the copy. The process-wide totals are counted separately, so recording on an address
 * does not change them. Counters use relaxed atomics because no other data is published through
 * them, while the recent list has its own mutex.
 */
#include "middleware/metrics.hpp"

#include <utility>

namespace trevalo::middleware {
namespace {

// An unset finish time or model is written as null, so the four keys are present in each record.
nlohmann::json record_json(const RequestRecord& record) {
    nlohmann::json object = nlohmann::json::object();
    object["error"] = record.error;
    object["finished_at"] = record.finished_at ? nlohmann::json(*record.finished_at) : nullptr;
    object["model"] = record.model ? nlohmann::json(*record.model) : nullptr;
    object["started_at"] = record.started_at;
    return object;
}

nlohmann::json info_json(const IpAddress& address, const IpRequestInfo& info) {
    nlohmann::json recent = nlohmann::json::array();
    for (const auto& record : info.recent_requests) recent.push_back(record_json(record));
    nlohmann::json object = nlohmann::json::object();
    object["active_requests"] = info.active_requests;
    object["error_count"] = info.error_count;
    object["first_request_at"] = info.first_request_at;
    object["ip"] = address.to_string();
    object["last_request_at"] = info.last_request_at;
    object["recent_requests"] = std::move(recent);
    object["request_count"] = info.request_count;
    return object;
}

}  // namespace

void IpMetrics::request_started(std::uint64_t now) noexcept {
    request_count_.fetch_add(1, std::memory_order_relaxed);
    active_requests_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t unset = 0;
    // Zero stands for "not set yet": the exchange succeeds only while the field is 0, so once a
    // nonzero time is stored, later starts leave it alone.
    first_request_at_.compare_exchange_strong(unset, now, std::memory_order_relaxed);
    last_request_at_.store(now, std::memory_order_relaxed);
}

void IpMetrics::request_finished(RequestRecord record) {
    // Never below zero, even for a finish without its start.
    std::uint64_t active = active_requests_.load(std::memory_order_relaxed);
    // A failed exchange reloads active, so the zero test is repeated on the fresh value. A plain
    // decrement at 0 would wrap to the largest 64-bit number.
    while (active > 0 &&
           !active_requests_.compare_exchange_weak(active, active - 1, std::memory_order_relaxed)) {
    }
    if (record.error) error_count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(recent_mutex_);
    recent_.push_back(std::move(record));
    // The list is ordered by finish, not start; adding the 101st record drops the one that
    // finished earliest.
    if (recent_.size() > kRecentLimit) recent_.pop_front();
}

// Requests may start or finish between the loads, so the fields need not agree: active_requests
// can exceed a request_count read just before.
IpRequestInfo IpMetrics::to_info() const {
    IpRequestInfo info;
    info.request_count = request_count_.load(std::memory_order_relaxed);
    info.error_count = error_count_.load(std::memory_order_relaxed);
    info.first_request_at = first_request_at_.load(std::memory_order_relaxed);
    info.last_request_at = last_request_at_.load(std::memory_order_relaxed);
    info.active_requests = active_requests_.load(std::memory_order_relaxed);
    std::lock_guard lock(recent_mutex_);
    info.recent_requests.assign(recent_.begin(), recent_.end());
    return info;
}

std::shared_ptr<IpMetrics> Metrics::ip(const IpAddress& address) {
    if (auto found = ip_metrics_.get(address)) return std::move(*found);
    // Another thread may insert the same address after the lookup above missed, so this call
    // returns whichever record the map holds, and both callers update the same one.
    return ip_metrics_.get_or_insert_with(address, [] { return std::make_shared<IpMetrics>(); });
}

nlohmann::json Metrics::to_json() const {
    nlohmann::json object = nlohmann::json::object();
    object["errors_total"] = errors_total();
    object["requests_total"] = requests_total();
    object["unique_ips"] = ip_metrics_.size();
    return object;
}

nlohmann::json Metrics::to_detailed_json() const {
    nlohmann::json stats = nlohmann::json::array();
    ip_metrics_.for_each([&](const IpAddress& address, const std::shared_ptr<IpMetrics>& entry) {
        stats.push_back(info_json(address, entry->to_info()));
    });
    // The summary is read after the walk, so unique_ips can differ from the length of ip_stats
    // when an address is added meanwhile.
    nlohmann::json object = to_json();
    object["ip_stats"] = std::move(stats);
    return object;
}

}  // namespace trevalo::middleware
