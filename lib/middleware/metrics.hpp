#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "middleware/ip_address.hpp"
#include "middleware/sharded_map.hpp"

namespace trevalo::middleware {

// One recent request of a client address. Times are in the unit the recording caller uses.
struct RequestRecord {
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::optional<std::string> model;
    bool error = false;

    bool operator==(const RequestRecord&) const = default;
};

// A snapshot of one address's statistics.
struct IpRequestInfo {
    std::uint64_t request_count = 0;
    std::uint64_t error_count = 0;
    std::uint64_t first_request_at = 0;
    std::uint64_t last_request_at = 0;
    std::uint64_t active_requests = 0;
    std::vector<RequestRecord> recent_requests;
};

// The statistics of one client address: five numbers updated without a lock and a bounded list
// of the newest finished requests behind a mutex.
class IpMetrics {
  public:
    // Finished requests kept per address; older ones are dropped.
    static constexpr std::size_t kRecentLimit = 100;

    // A request from this address began at `now`.
    void request_started(std::uint64_t now) noexcept;
    // A request that request_started() counted has ended.
    void request_finished(RequestRecord record);

    // The numbers read without the lock, then a copy of the list with the mutex held.
    IpRequestInfo to_info() const;

  private:
    std::atomic<std::uint64_t> request_count_{0};
    std::atomic<std::uint64_t> error_count_{0};
    std::atomic<std::uint64_t> first_request_at_{0};
    std::atomic<std::uint64_t> last_request_at_{0};
    std::atomic<std::uint64_t> active_requests_{0};
    mutable std::mutex recent_mutex_;
    std::deque<RequestRecord> recent_;
};

// The process's request counters and per-address statistics, shared by both routers.
class Metrics {
  public:
    using IpMetricsMap = ShardedMap<IpAddress, std::shared_ptr<IpMetrics>, IpAddressHash>;

    Metrics() = default;
    explicit Metrics(std::size_t shards) : ip_metrics_(shards) {}

    // A request reached a chat, speech, transcription or embeddings handler.
    void record_request() noexcept { requests_total_.fetch_add(1, std::memory_order_relaxed); }
    // That request's service call failed before a reply was started.
    void record_error() noexcept { errors_total_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t requests_total() const noexcept {
        return requests_total_.load(std::memory_order_relaxed);
    }
    std::uint64_t errors_total() const noexcept {
        return errors_total_.load(std::memory_order_relaxed);
    }

    // The statistics record of `address`, made on first use. No handler records per-address
    // statistics yet, so the map stays empty unless a caller uses this.
    std::shared_ptr<IpMetrics> ip(const IpAddress& address);

    // {"errors_total", "requests_total", "unique_ips"}. The counters are read one after the
    // other, so the document is no single snapshot.
    nlohmann::json to_json() const;
    // The summary plus "ip_stats": one object per address, in the map's order.
    nlohmann::json to_detailed_json() const;

  private:
    IpMetricsMap ip_metrics_;
    std::atomic<std::uint64_t> requests_total_{0};
    std::atomic<std::uint64_t> errors_total_{0};
};

}  // namespace trevalo::middleware
