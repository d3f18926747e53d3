/*
 * Keeps recent operation records in a fixed-size ring in memory and renders them as JSON. The
 * log_* methods build a record through make and hand it to push, which numbers and stores it under
 * the exclusive lock. The reading methods hold the shared lock and return copies, so callers never
 * keep references into the ring. Slot positions are meaningful only relative to oldest_, so code
 * that walks the ring must start from there. The JSON functions work on records passed to them and
 * take no lock.
 */
#include "logging/operation_logger.hpp"

#include "json/value.hpp"

#include "json/writer.hpp"

#include <cmath>
#include <mutex>
#include <utility>

namespace trevalo::logging {
namespace {

std::uint64_t system_seconds() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 has no valid timestamp; 0 is the closest one.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace

// These texts serve both as JSON output and as the values LogFilter compares with, so changing one
// also changes which filters match.
std::string_view to_string(OperationType operation) noexcept {
    switch (operation) {
        case OperationType::Chat:
            return "chat";
        case OperationType::Embedding:
            return "embedding";
        case OperationType::Tts:
            return "tts";
        case OperationType::Stt:
            return "stt";
        case OperationType::ModelsList:
            return "modelslist";
    }
    // Reached only by a value outside the enumerators. With no default label above, compilers can
    // warn when a new enumerator lacks a case.
    return "chat";
}

std::string_view to_string(OperationStatus status) noexcept {
    switch (status) {
        case OperationStatus::Started:
            return "started";
        case OperationStatus::Completed:
            return "completed";
        case OperationStatus::Failed:
            return "failed";
    }
    return "started";
}

nlohmann::json to_json(const LogEntry& entry) {
    nlohmann::json out = {
        {"id", entry.id},
        {"timestamp", entry.timestamp},
        {"operation", to_string(entry.operation)},
        {"status", to_string(entry.status)},
        {"model", entry.model},
        {"ip", entry.ip},
        {"message", entry.message},
    };
    // An unset optional adds no key at all, so a missing token count differs from a count of 0.
    if (entry.duration_ms) out["duration_ms"] = *entry.duration_ms;
    if (entry.tokens_in) out["tokens_in"] = *entry.tokens_in;
    if (entry.tokens_out) out["tokens_out"] = *entry.tokens_out;
    if (entry.cost_usd) out["cost_usd"] = json::number_or_null(*entry.cost_usd);
    if (entry.provider) out["provider"] = *entry.provider;
    return out;
}

nlohmann::json to_json(std::span<const LogEntry> entries) {
    // Starting from an explicit array makes an empty span render as `[]`; a default-constructed
    // json would be null.
    auto out = nlohmann::json::array();
    for (const auto& entry : entries) out.push_back(to_json(entry));
    return out;
}

void write_json(json::Writer& writer, const LogEntry& entry) {
    // Keys in ascending order, like every object the system assembles at run time.
    writer.begin_object();
    // to_json gets its key order from nlohmann::json's sorted objects, but here the order of the
    // statements is the order of the output. A new field has to be added to both functions, and
    // here at its alphabetical place.
    if (entry.cost_usd) {
        writer.key("cost_usd");
        writer.f64(*entry.cost_usd);  // null when not finite
    }
    if (entry.duration_ms) {
        writer.key("duration_ms");
        writer.unsigned_integer(*entry.duration_ms);
    }
    writer.key("id");
    writer.unsigned_integer(entry.id);
    writer.key("ip");
    writer.string(entry.ip);
    writer.key("message");
    writer.string(entry.message);
    writer.key("model");
    writer.string(entry.model);
    writer.key("operation");
    writer.string(to_string(entry.operation));
    if (entry.provider) {
        writer.key("provider");
        writer.string(*entry.provider);
    }
    writer.key("status");
    writer.string(to_string(entry.status));
    writer.key("timestamp");
    writer.unsigned_integer(entry.timestamp);
    if (entry.tokens_in) {
        writer.key("tokens_in");
        writer.unsigned_integer(*entry.tokens_in);
    }
    if (entry.tokens_out) {
        writer.key("tokens_out");
        writer.unsigned_integer(*entry.tokens_out);
    }
    writer.end_object();
}

// The writer sets the commas between records; an empty span gives `[]`.
std::string to_json_text(std::span<const LogEntry> entries) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& entry : entries) write_json(writer, entry);
    writer.end_array();
    return out;
}

// An unset filter passes every record, while one set to an empty string matches only records whose
// field is empty. Operation and status are compared as text, so an unknown name such as "foo" is
// no error and simply matches nothing.
bool LogFilter::matches(const LogEntry& entry) const {
    return (!operation || *operation == to_string(entry.operation)) &&
           (!model || *model == entry.model) && (!status || *status == to_string(entry.status)) &&
           (!ip || *ip == entry.ip);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
    // Without this check a negative count would wrap in the unsigned result: -5 ms would become
    // 18446744073709551611. Fractions are cut off, so 1.9 ms counts as 1.
    if (now < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

OperationLogger::OperationLogger() : OperationLogger(system_seconds) {}

// The clock must hold a callable, since make invokes it for each record. It runs outside mutex_,
// so threads that log at the same time may call it concurrently.
OperationLogger::OperationLogger(WallClock clock) : clock_(std::move(clock)) {
    slots_.reserve(kCapacity);
}

// Leaves id at 0 for push to assign. The time is read before the lock is taken, so under
// simultaneous writers a record with a higher id can carry a slightly earlier timestamp; ids give
// the order, not timestamps.
LogEntry OperationLogger::make(OperationType operation, std::string_view model,
                               OperationStatus status, std::string message) {
    LogEntry entry;
    entry.timestamp = clock_();
    entry.operation = operation;
    entry.status = status;
    entry.model = std::string(model);
    entry.message = std::move(message);
    return entry;
}

void OperationLogger::log_start(OperationType operation, std::string_view model,
                                std::string_view message) {
    push(make(operation, model, OperationStatus::Started, std::string(message)));
}

void OperationLogger::log_complete(OperationType operation, std::string_view model,
                                   std::uint64_t duration_ms,
                                   std::optional<std::uint32_t> tokens_in,
                                   std::optional<std::uint32_t> tokens_out,
                                   std::optional<double> cost_usd,
                                   std::optional<std::string> provider) {
    auto entry = make(operation, model, OperationStatus::Completed, "Completed");
    entry.duration_ms = duration_ms;
    entry.tokens_in = tokens_in;
    entry.tokens_out = tokens_out;
    entry.cost_usd = cost_usd;
    entry.provider = std::move(provider);
    push(std::move(entry));
}

void OperationLogger::log_error(OperationType operation, std::string_view model,
                                std::string_view error, std::uint64_t duration_ms) {
    // The error text becomes the record's message; tokens, cost and provider stay unset and so are
    // left out of the JSON.
    auto entry = make(operation, model, OperationStatus::Failed, std::string(error));
    entry.duration_ms = duration_ms;
    push(std::move(entry));
}

void OperationLogger::push(LogEntry entry) {
    std::unique_lock lock(mutex_);
    // Overwrites whatever id the caller's record carried.
    entry.id = next_id_++;
    // While the ring fills, oldest_ stays 0 and slot order equals age order.
    if (slots_.size() < kCapacity) {
        slots_.push_back(std::move(entry));
        return;
    }
    // Full: the oldest slot takes the new record. The replaced record is freed under the lock,
    // which costs no more than a deque's pop_front would.
    slots_[oldest_] = std::move(entry);
    // With 500 slots, id 501 replaces id 1 in slot 0 and oldest_ becomes 1, where id 2 sits; after
    // slot 499 it wraps to 0.
    oldest_ = (oldest_ + 1) % kCapacity;
}

// The caller must already hold mutex_. In a full ring with oldest_ at 2, the visit runs through
// slots 2 to 499, then 0 and 1. When the log is empty the body never runs, so the modulo by a size
// of zero is not evaluated.
template <typename Visit>
void OperationLogger::for_each_oldest_first(Visit&& visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) visit(slots_[(oldest_ + i) % slots_.size()]);
}

std::vector<LogEntry> OperationLogger::entries() const {
    // Held until the copying is done, because push overwrites slots in place.
    std::shared_lock lock(mutex_);
    std::vector<LogEntry> out;
    out.reserve(slots_.size());
    for_each_oldest_first([&](const LogEntry& entry) { out.push_back(entry); });
    return out;
}

std::vector<LogEntry> OperationLogger::newest(std::size_t limit, const LogFilter& filter) const {
    std::shared_lock lock(mutex_);
    std::vector<LogEntry> out;
    // Counting i from size down to 1 keeps `i - 1` from wrapping below zero. With 500 records and
    // oldest_ at 2, the first slot read is (2 + 499) % 500 = 1, the newest. The limit counts
    // matching records, not visited ones, and a limit of 0 returns nothing.
    for (std::size_t i = slots_.size(); i > 0 && out.size() < limit; --i) {
        const auto& entry = slots_[(oldest_ + i - 1) % slots_.size()];
        if (filter.matches(entry)) out.push_back(entry);
    }
    return out;
}

// Ids start at 1, so since(0) returns everything still held; once id 501 has replaced id 1, that
// begins at id 2.
std::vector<LogEntry> OperationLogger::since(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    std::vector<LogEntry> out;
    for_each_oldest_first([&](const LogEntry& entry) {
        if (entry.id > id) out.push_back(entry);
    });
    return out;
}

std::size_t OperationLogger::size() const {
    std::shared_lock lock(mutex_);
    return slots_.size();
}

void OperationLogger::clear() {
    std::unique_lock lock(mutex_);
    slots_.clear();
    // push refills from slot 0, so the start must return there too. If oldest_ stayed at 3, two
    // new records would be read from slot (3 + 0) % 2 = 1, the newer one first. next_id_ is left
    // alone, so a reader that last saw id 700 still receives 701 through since.
    oldest_ = 0;
}

}  // namespace trevalo::logging
