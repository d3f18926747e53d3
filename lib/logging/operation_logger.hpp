#pragma once

// The in-memory operation log: the newest 500 records of the REST requests (a start record and
// then a completed or failed one per request). Nothing reaches the disk; admin methods read and
// clear it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevalo::json {
class Writer;
}

namespace trevalo::logging {

enum class OperationType { Chat, Embedding, Tts, Stt, ModelsList };
enum class OperationStatus { Started, Completed, Failed };

// "chat", "embedding", "tts", "stt", "modelslist".
std::string_view to_string(OperationType operation) noexcept;
// "started", "completed", "failed".
std::string_view to_string(OperationStatus status) noexcept;

struct LogEntry {
    std::uint64_t id = 0;
    std::uint64_t timestamp = 0;  // whole seconds since 1970-01-01 UTC
    OperationType operation = OperationType::Chat;
    OperationStatus status = OperationStatus::Started;
    std::string model{};    // as the client sent it
    std::string ip{};       // client address; every record written today leaves it empty
    std::string message{};  // start message, "Completed", or the error text
    std::optional<std::uint64_t> duration_ms{};
    std::optional<std::uint32_t> tokens_in{};
    std::optional<std::uint32_t> tokens_out{};
    std::optional<double> cost_usd{};
    std::optional<std::string> provider{};  // the provider instance that served the request

    bool operator==(const LogEntry&) const = default;
};

// The JSON form of a record: keys in ascending order, optional fields only when present, a cost
// that is not finite as null.
nlohmann::json to_json(const LogEntry& entry);
nlohmann::json to_json(std::span<const LogEntry> entries);
void write_json(json::Writer& writer, const LogEntry& entry);
std::string to_json_text(std::span<const LogEntry> entries);

// The filters of `logs.get`: each one that is set must equal the record's text exactly.
struct LogFilter {
    std::optional<std::string> operation{};
    std::optional<std::string> model{};
    std::optional<std::string> status{};
    std::optional<std::string> ip{};

    bool matches(const LogEntry& entry) const;
};

// Whole milliseconds from `start` to `now` on the monotonic clock; 0 if `now` is earlier.
std::uint64_t elapsed_ms(
    std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

class OperationLogger {
  public:
    static constexpr std::size_t kCapacity = 500;

    // Reads the wall clock as whole seconds since the Unix epoch.
    using WallClock = std::function<std::uint64_t()>;

    OperationLogger();
    explicit OperationLogger(WallClock clock);
    OperationLogger(const OperationLogger&) = delete;
    OperationLogger& operator=(const OperationLogger&) = delete;

    void log_start(OperationType operation, std::string_view model, std::string_view message);
    void log_complete(OperationType operation, std::string_view model, std::uint64_t duration_ms,
                      std::optional<std::uint32_t> tokens_in,
                      std::optional<std::uint32_t> tokens_out, std::optional<double> cost_usd,
                      std::optional<std::string> provider);
    void log_error(OperationType operation, std::string_view model, std::string_view error,
                   std::uint64_t duration_ms);

    // Appends a record under the next id, dropping the oldest when the log is full. The id is
    // taken under the lock that appends, so the log's order is the order of its ids even for
    // simultaneous writers: a reader that asks for the ids after the last one it saw (`since`)
    // misses nothing.
    void push(LogEntry entry);

    // Copies taken under the read lock, in the order the records were appended.
    std::vector<LogEntry> entries() const;  // oldest first
    // Up to `limit` records that pass `filter`, newest first (`logs.get`).
    std::vector<LogEntry> newest(std::size_t limit, const LogFilter& filter = {}) const;
    // Every record with an id greater than `id`, oldest first (`logs.stream`).
    std::vector<LogEntry> since(std::uint64_t id) const;
    std::size_t size() const;

    // Drops every record; ids keep counting from where they were.
    void clear();

  private:
    LogEntry make(OperationType operation, std::string_view model, OperationStatus status,
                  std::string message);

    template <typename Visit>
    void for_each_oldest_first(Visit&& visit) const;

    WallClock clock_;
    mutable std::shared_mutex mutex_;
    std::uint64_t next_id_ = 1;  // guarded by mutex_
    // A ring of kCapacity slots reserved up front: appending never reallocates.
    std::vector<LogEntry> slots_;
    std::size_t oldest_ = 0;
};

}  // namespace trevalo::logging
