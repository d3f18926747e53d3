/*
 * Feeds an operation logger through its three log calls and reads it back through entries, since
 * and newest. Most checks compare ids alone, because ids show order, loss and reuse at once. The
 * loggers take a clock fixed at kNow, so whole records can be compared for equality. Other tests
 * pin the exact JSON text of a record, the id guarantees while several threads write, and the
 * rounding of elapsed time.
 */
#include "logging/operation_logger.hpp"

#include "json/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <set>
#include <thread>

namespace trevalo::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The expected JSON texts further down spell this number out as a literal, so a new value here has
// to be repeated there.
constexpr std::uint64_t kNow = 1700000000;

std::vector<std::uint64_t> ids(const std::vector<LogEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

// Both ends are included: range(2, 501) gives 500 ids. A first above last gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (auto id = first; id <= last; ++id) out.push_back(id);
    return out;
}

TEST(OperationLogger, KeepsTheNewest500AndIdsOutliveAClear) {
    OperationLogger log([] { return kNow; });
    log.log_start(OperationType::Chat, "m", "first");
    EXPECT_EQ(log.entries().front().id, 1u);

    // Id 1 is already taken, so these records get ids 2 to 501. That makes 501 records, one over
    // capacity, and only id 1 is dropped.
    for (int i = 0; i < 500; ++i) log.log_start(OperationType::Chat, "m", "more");
    EXPECT_EQ(log.size(), 500u);
    EXPECT_THAT(ids(log.entries()), ElementsAreArray(range(2, 501)));
    // The argument is an id already seen, so 499 itself is left out. Both entries and since run
    // oldest first, while newest runs the other way.
    EXPECT_THAT(ids(log.since(499)), ElementsAre(500, 501));
    EXPECT_TRUE(log.since(501).empty());
    EXPECT_THAT(ids(log.newest(3)), ElementsAre(501, 500, 499));

    log.clear();
    EXPECT_TRUE(log.entries().empty());
    // Clearing removes the records but must not reset the counter: 501 was the last id, so this
    // one is 502. If ids began again at 1, a client asking for records after 501 would get nothing
    // until the counter passed that value.
    log.log_error(OperationType::Tts, "m", "boom", 5);
    EXPECT_THAT(ids(log.entries()), ElementsAre(502));
    EXPECT_THAT(ids(log.since(0)), ElementsAre(502));
}

TEST(OperationLogger, EachOperationFillsItsRecord) {
    OperationLogger log([] { return kNow; });
    log.log_start(OperationType::Embedding, "emb", "Embedding request for emb");
    log.log_complete(OperationType::Chat, "gpt", 42, 10, 20, 0.5, "openai-1");
    // Token counts, cost and provider are all absent here. The third expected record leaves them
    // out, so they have to stay empty and not turn into zeros.
    log.log_complete(OperationType::Stt, "whisper", 7, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt);
    log.log_error(OperationType::Chat, "gpt", "Other error: down", 9);

    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 4u);
    // Fields not named in the initializer keep their defaults. Equality therefore also proves that
    // a started record carries no duration, tokens, cost or provider.
    EXPECT_EQ(entries[0], (LogEntry{.id = 1,
                                    .timestamp = kNow,
                                    .operation = OperationType::Embedding,
                                    .status = OperationStatus::Started,
                                    .model = "emb",
                                    .message = "Embedding request for emb"}));
    EXPECT_EQ(entries[1], (LogEntry{.id = 2,
                                    .timestamp = kNow,
                                    .operation = OperationType::Chat,
                                    .status = OperationStatus::Completed,
                                    .model = "gpt",
                                    .message = "Completed",
                                    .duration_ms = 42,
                                    .tokens_in = 10,
                                    .tokens_out = 20,
                                    .cost_usd = 0.5,
                                    .provider = "openai-1"}));
    EXPECT_EQ(entries[2], (LogEntry{.id = 3,
                                    .timestamp = kNow,
                                    .operation = OperationType::Stt,
                                    .status = OperationStatus::Completed,
                                    .model = "whisper",
                                    .message = "Completed",
                                    .duration_ms = 7}));
    EXPECT_EQ(entries[3], (LogEntry{.id = 4,
                                    .timestamp = kNow,
                                    .operation = OperationType::Chat,
                                    .status = OperationStatus::Failed,
                                    .model = "gpt",
                                    .message = "Other error: down",
                                    .duration_ms = 9}));
}

// The numbers beside the calls are the ids each record gets, and the expected lists below are made
// of them.
TEST(OperationLogger, NewestAppliesFiltersBeforeTheLimit) {
    OperationLogger log([] { return kNow; });
    log.log_start(OperationType::Chat, "a", "s");                  // 1
    log.log_error(OperationType::Chat, "a", "e", 1);               // 2
    log.log_error(OperationType::Embedding, "b", "e", 1);          // 3
    log.log_start(OperationType::Chat, "b", "s");                  // 4
    log.log_error(OperationType::Chat, "b", "e", 1);               // 5
    log.log_complete(OperationType::Tts, "a", 1, {}, {}, {}, {});  // 6

    struct Case {
        std::size_t limit;
        LogFilter filter;
        std::vector<std::uint64_t> ids;
    };
    // Limit 1 with failed chats must give 5. Cutting to one record first would leave only id 6, a
    // tts record, and the answer would be empty. Given filter fields must all match, and case
    // counts, so "Failed" finds nothing. None of these calls sets an ip, so an empty ip filter
    // keeps all six records and a real address keeps none.
    const std::vector<Case> cases = {
        {100, {}, {6, 5, 4, 3, 2, 1}},
        {3, {}, {6, 5, 4}},
        {0, {}, {}},
        {100, {.operation = "chat", .status = "failed"}, {5, 2}},
        {1, {.operation = "chat", .status = "failed"}, {5}},
        {100, {.status = "Failed"}, {}},
        {100, {.model = "a"}, {6, 2, 1}},
        {100, {.operation = "tts", .model = "a", .status = "completed"}, {6}},
        {100, {.ip = ""}, {6, 5, 4, 3, 2, 1}},
        {100, {.ip = "127.0.0.1"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(ids(log.newest(c.limit, c.filter)), ElementsAreArray(c.ids));
    }
}

TEST(LogEntryJson, KeysAscendAndOptionalFieldsAppearOnlyWhenPresent) {
    struct Case {
        LogEntry entry;
        std::string text;
    };
    // A duration or token count of 0 is still written, since only an absent value drops its key.
    // The first entry names no operation or status and so shows the defaults, chat and started.
    // JSON has no NaN, so that cost becomes null. The value 4294967295 is the largest 32-bit
    // unsigned number and would come out wrong if it passed through a signed 32-bit type.
    const std::vector<Case> cases = {
        {{.id = 1, .timestamp = kNow, .model = "m", .message = "Chat request for m"},
         R"({"id":1,"ip":"","message":"Chat request for m","model":"m","operation":"chat",)"
         R"("status":"started","timestamp":1700000000})"},
        // A chat answered without usage: no token counts, but a cost of 0.
        {{.id = 2,
          .timestamp = kNow,
          .status = OperationStatus::Completed,
          .model = "m",
          .message = "Completed",
          .duration_ms = 12,
          .cost_usd = 0.0,
          .provider = "groq"},
         R"({"cost_usd":0.0,"duration_ms":12,"id":2,"ip":"","message":"Completed","model":"m",)"
         R"("operation":"chat","provider":"groq","status":"completed","timestamp":1700000000})"},
        {{.id = 3,
          .timestamp = kNow,
          .operation = OperationType::ModelsList,
          .status = OperationStatus::Failed,
          .model = "q\"uote",
          .message = "line\nbreak",
          .duration_ms = 0,
          .tokens_in = 4294967295u,
          .tokens_out = 0,
          .cost_usd = std::numeric_limits<double>::quiet_NaN()},
         R"({"cost_usd":null,"duration_ms":0,"id":3,"ip":"","message":"line\nbreak",)"
         R"("model":"q\"uote","operation":"modelslist","status":"failed",)"
         R"("timestamp":1700000000,"tokens_in":4294967295,"tokens_out":0})"},
        {{.id = 4, .operation = OperationType::Embedding, .cost_usd = 0.00125},
         R"({"cost_usd":0.00125,"id":4,"ip":"","message":"","model":"","operation":"embedding",)"
         R"("status":"started","timestamp":0})"},
    };
    std::vector<LogEntry> all;
    std::string expected_list = "[";
    for (const auto& c : cases) {
        const std::vector<LogEntry> one = {c.entry};
        EXPECT_EQ(to_json_text(one), "[" + c.text + "]");
        // The held value the admin results carry writes out the same.
        EXPECT_EQ(json::to_text(to_json(c.entry)), c.text);
        all.push_back(c.entry);
        // The text starts as "[", so its size is above 1 only once an entry has been added. That
        // puts a comma before every entry except the first.
        expected_list += (expected_list.size() > 1 ? "," : "") + c.text;
    }
    EXPECT_EQ(json::to_text(to_json(all)), expected_list + "]");
    EXPECT_EQ(to_json_text({}), "[]");
}

TEST(OperationLogger, ConcurrentWritersGetDistinctIds) {
    OperationLogger log([] { return kNow; });
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    {
        // A jthread joins when it is destroyed, so closing this block waits for all four writers.
        // The reads below then see a finished log.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log] {
                for (int i = 0; i < kEach; ++i) log.log_start(OperationType::Chat, "m", "s");
            });
        }
    }
    const auto entries = log.entries();
    // The writers add 4 * 200 = 800 records, more than fit, so the log must be exactly full.
    ASSERT_EQ(entries.size(), OperationLogger::kCapacity);
    std::set<std::uint64_t> unique;
    for (const auto& entry : entries) {
        EXPECT_GE(entry.id, 1u);
        EXPECT_LE(entry.id, std::uint64_t{kThreads * kEach});
        unique.insert(entry.id);
    }
    EXPECT_EQ(unique.size(), entries.size());
    // With 800 ids handed out, the next must be 801. A lost update of the counter would give a
    // lower number, and a skipped id a higher one.
    log.log_start(OperationType::Chat, "m", "s");
    EXPECT_EQ(log.entries().back().id, std::uint64_t{kThreads * kEach + 1});
}

// A poller that asks for the records after the last id it saw, as `logs.stream` clients do,
// while writers append at the same time: it must see every id, once and in order.
TEST(OperationLogger, APollerOfNewerIdsMissesNothingWhileWritersRace) {
    OperationLogger log([] { return kNow; });
    constexpr int kThreads = 8;
    constexpr int kEach = 60;  // all of them fit, so nothing is dropped for room
    static_assert(kThreads * kEach <= OperationLogger::kCapacity);
    std::vector<std::uint64_t> seen;
    // Ids start at 1, so 0 asks for everything. The call to since runs once, before the loop, so
    // growing seen inside the loop does not disturb it. The list has no lock: the poller thread
    // alone uses it until the join, and the main thread afterwards.
    auto poll = [&] {
        for (const auto& entry : log.since(seen.empty() ? 0 : seen.back())) {
            seen.push_back(entry.id);
        }
    };
    std::atomic<bool> writing = true;
    std::jthread poller([&] {
        while (writing.load()) poll();
    });
    {
        std::latch start(kThreads);
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, &start] {
                // The latch holds each writer until all eight have arrived, which makes their
                // appends overlap.
                start.arrive_and_wait();
                for (int i = 0; i < kEach; ++i) log.log_start(OperationType::Chat, "m", "s");
            });
        }
    }
    // The order matters: the writers are joined by the end of their block, then the flag ends the
    // poller, and only after the join may this thread touch seen.
    writing = false;
    poller.join();
    poll();  // what came after the poller's last look
    // If a higher id ever became visible before a lower one, the poller would move past the lower
    // one for good and leave a gap here.
    EXPECT_THAT(seen, ElementsAreArray(range(1, kThreads * kEach)));
}

TEST(ElapsedMs, WholeMillisecondsAndNeverNegative) {
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
    // Fractions are cut off, not rounded: 1999 microseconds give 1.
    EXPECT_EQ(elapsed_ms(start, start + std::chrono::microseconds(1999)), 1u);
    EXPECT_EQ(elapsed_ms(start, start + std::chrono::seconds(3)), 3000u);
    // The result is unsigned, so an end 5 ms before the start has to be held at 0 or it would wrap
    // to a huge number.
    EXPECT_EQ(elapsed_ms(start, start - std::chrono::milliseconds(5)), 0u);
}

}  // namespace
}  // namespace trevalo::logging
