/*
 * Runs the API key store against real SQLite files in temporary directories and checks keys
 * through the same header check a request would meet. The store keeps each key in a table and
 * answers checks from a map in memory, so many tests change one side and look at the other. Some
 * edit the file through a second connection, to plant rows or triggers the store would not create
 * itself. The last tests cover the header check alone: which refusal each header gets and the body
 * sent for it.
 */
#include "middleware/apikey.hpp"

#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/mask.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace trevalo::middleware {
namespace {

using testing::mode_of;
using testing::TempDir;

// Throws because the ASSERT macros work only in functions returning void. GoogleTest reports the
// exception as a failure of the running test.
ApiKeyManager open_store(const std::string& path) {
    auto store = ApiKeyManager::open(path);
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
}

// Runs SQL on the database file beside the store, as another program would.
void run_sql(const std::string& path, const std::string& sql) {
    // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
    // carries on.
    auto db = SqliteConnection::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    const auto done = db->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// Leaving metadata out is not the same as passing an empty text: it reads back from the table as
// no value.
std::string create_key(ApiKeyManager& store, std::string_view name,
                       std::optional<std::string_view> metadata = std::nullopt) {
    auto key = store.create(name, metadata);
    if (!key) throw std::runtime_error(key.error().message);
    return *key;
}

// Goes through the whole header check and not a direct lookup, so it answers whether a request
// with this key would pass.
bool accepted(const ApiKeyManager& store, const std::string& key) {
    return check_api_key("Bearer " + key, &store).has_value();
}

TEST(ApiKeyStore, IssuedKeysAreRandomV4UuidsBehindTheFixedPrefix) {
    TempDir dir;
    ApiKeyManager store = open_store(dir / "apikeys.db");
    std::set<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        const std::string key = create_key(store, "same name");
        // Three characters of prefix and 32 hex digits make 35: a UUID written without its
        // hyphens.
        ASSERT_EQ(key.size(), 35u) << key;
        EXPECT_EQ(key.substr(0, 3), kApiKeyPrefix);
        const std::string digits = key.substr(3);
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        // In a UUID the digit at index 12 is the version, here 4. The one at index 16 starts with
        // the bits 10, which leaves 8, 9, a or b.
        EXPECT_EQ(digits[12], '4') << key;
        EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos) << key;
        keys.insert(key);
    }
    // All fifty keys share one name, so this shows that keys are distinct and that a name may be
    // used again.
    EXPECT_EQ(keys.size(), 50u);
    EXPECT_EQ(store.list()->size(), 50u);
}

TEST(ApiKeyStore, CreateEnablesAndDisableRefusesAtOnceAndTheTableKeepsBoth) {
    TempDir dir;
    ApiKeyManager store = open_store(dir / "apikeys.db");
    EXPECT_EQ(store.list()->size(), 0u);

    const std::string first = create_key(store, "ci", "team=a");
    const std::string second = create_key(store, "");
    EXPECT_TRUE(accepted(store, first));
    EXPECT_TRUE(accepted(store, second));

    ASSERT_TRUE(store.disable(first).has_value());
    EXPECT_FALSE(accepted(store, first));
    EXPECT_TRUE(accepted(store, second));
    // Disabling again, an unknown key or a padded one is no error and changes nothing.
    EXPECT_TRUE(store.disable(first).has_value());
    EXPECT_TRUE(store.disable("sk-never-issued").has_value());
    EXPECT_TRUE(store.disable(" " + second).has_value());
    EXPECT_TRUE(accepted(store, second));

    const auto rows = store.list();
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].key, first);
    EXPECT_EQ((*rows)[0].name, "ci");
    // Disabling keeps the row and only clears its flag, so the listing still shows the key.
    EXPECT_FALSE((*rows)[0].enabled);
    EXPECT_EQ((*rows)[0].metadata, "team=a");
    EXPECT_EQ((*rows)[1].name, "");
    EXPECT_TRUE((*rows)[1].enabled);
    EXPECT_EQ((*rows)[1].metadata, std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The two bounds pin the unit to seconds since the epoch: zero would fail the first, and
    // milliseconds would fail the second. The current time is read after the key was created, so
    // it cannot be the smaller one.
    EXPECT_GT((*rows)[0].created_at, 1'600'000'000);
    EXPECT_LE((*rows)[0].created_at, now);

    // What the admin listing shows of a key.
    EXPECT_EQ(mask_key((*rows)[0].key), first.substr(0, 7) + "..." + first.substr(31));
}

TEST(ApiKeyStore, ReopeningLoadsOnlyRowsEnabledWithOne) {
    TempDir dir;
    const std::string path = dir / "apikeys.db";
    std::string kept;
    std::string disabled;
    {
        // The inner block destroys this store before the file is edited, so the store opened later
        // can know the keys only from the table.
        ApiKeyManager store = open_store(path);
        kept = create_key(store, "kept");
        disabled = create_key(store, "disabled");
        ASSERT_TRUE(store.disable(disabled).has_value());
    }
    // Values go in by column order: key, name, created_at, enabled, metadata. An enabled value of
    // 2 is not zero, yet it must not count, because only exactly 1 enables a key.
    run_sql(path,
            "INSERT INTO api_keys VALUES ('sk-two', 'two', 1, 2, NULL), "
            "('sk-null-meta', 'n', 1, 1, NULL)");

    ApiKeyManager store = open_store(path);
    EXPECT_TRUE(accepted(store, kept));
    EXPECT_FALSE(accepted(store, disabled));
    EXPECT_FALSE(accepted(store, "sk-two"));
    EXPECT_TRUE(accepted(store, "sk-null-meta"));
    // Two created keys and two inserted rows make four, including those that were not loaded.
    EXPECT_EQ(store.list()->size(), 4u) << "opening again changes no row";
}

TEST(ApiKeyStore, AnUnreadableEnabledRowFailsTheOpenWithItsReason) {
    // Each row has enabled set to 1, so opening has to read it and meets one bad column. The index
    // in the message counts from 0 in table order. The byte c3 begins a two-byte UTF-8 sequence,
    // so alone it is not valid text.
    const struct {
        std::string row;
        std::string reason;
    } cases[] = {
        {"(42, 'number key', 1, 1, NULL)", "Invalid column type INTEGER at index 0 (key)"},
        {"('sk-a', 'n', 'yesterday', 1, NULL)", "Invalid column type TEXT at index 2 (created_at)"},
        {"('sk-a', 'n', 1.5, 1, NULL)", "Invalid column type REAL at index 2 (created_at)"},
        {"('sk-a', 'n', 1, 1, 7)", "Invalid column type INTEGER at index 4 (metadata)"},
        {"('sk-a', CAST(x'c3' AS TEXT), 1, 1, NULL)", "Invalid UTF-8 text at index 1 (name)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "apikeys.db";
        // A table made by another program without column types keeps values as they come.
        run_sql(path,
                "CREATE TABLE api_keys (key PRIMARY KEY, name, created_at, enabled, metadata)");
        // With typed columns SQLite could convert a value on insert, for example the number 42
        // into text, and the bad type would never reach the reader.
        run_sql(path, "INSERT INTO api_keys VALUES " + c.row);
        const auto store = ApiKeyManager::open(path);
        ASSERT_FALSE(store.has_value()) << c.row;
        EXPECT_TRUE(store.error().message.starts_with(c.reason)) << store.error().message;
    }
}

TEST(ApiKeyStore, ListingFailsOnARowItCannotRead) {
    TempDir dir;
    const std::string path = dir / "apikeys.db";
    ApiKeyManager store = open_store(path);
    create_key(store, "fine");
    // Inserted after the store was opened, so only the listing meets it. The value is 2^32, which
    // fits SQLite's 64-bit integers but is one more than a 32-bit unsigned number holds. One such
    // row fails the whole listing, even though the other row is fine.
    run_sql(path, "INSERT INTO api_keys VALUES ('sk-big', 'n', 1, 4294967296, NULL)");
    const auto rows = store.list();
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().message.starts_with("Integer 4294967296 out of range"))
        << rows.error().message;
}

TEST(ApiKeyStore, AFailedStatementChangesNeitherTableNorMap) {
    TempDir dir;
    const std::string path = dir / "apikeys.db";
    ApiKeyManager store = open_store(path);
    // This key has to exist before the triggers do, since the first one blocks every insert.
    const std::string key = create_key(store, "ci");
    // The trigger aborts the statement inside SQLite, and its text comes back as the error
    // message, which is what the checks below compare.
    run_sql(path,
            "CREATE TRIGGER no_insert BEFORE INSERT ON api_keys "
            "BEGIN SELECT RAISE(ABORT, 'inserts are closed'); END; ");
    run_sql(path,
            "CREATE TRIGGER no_update BEFORE UPDATE ON api_keys "
            "BEGIN SELECT RAISE(ABORT, 'updates are closed'); END; ");

    const auto created = store.create("refused", std::nullopt);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message, "inserts are closed");

    // The table has to change before the map does. If the key left memory first and the update
    // then failed, it would be refused now and accepted again after a reopen.
    const auto disabled = store.disable(key);
    ASSERT_FALSE(disabled.has_value());
    EXPECT_EQ(disabled.error().message, "updates are closed");
    EXPECT_TRUE(accepted(store, key)) << "the row is still enabled, so the key stays accepted";
    EXPECT_EQ(store.list()->size(), 1u);
}

TEST(ApiKeyStore, ANewDatabaseFileIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
    TempDir dir;
    const std::string fresh = dir / "fresh.db";
    { open_store(fresh); }
    EXPECT_EQ(mode_of(fresh), 0600);

    const std::string existing = dir / "existing.db";
    // SQLite treats an empty file as a valid empty database, so opening it succeeds and the table
    // is created inside it.
    testing::write_text(existing, "");
    // The mode is set by hand because the one given at creation depends on the umask. 0640 differs
    // from the 0600 of a new file, so a forced mode would show.
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    { open_store(existing); }
    EXPECT_EQ(mode_of(existing), 0640);
}

TEST(ApiKeyStore, AnUnopenablePathFailsWithTheDatabaseError) {
    TempDir dir;
    // A regular file stands where the path needs a directory, so the open fails whatever rights
    // the test runs with.
    testing::write_text(dir / "file", "not a directory");
    const std::string path = (dir / "file" / "apikeys.db").string();
    const auto store = ApiKeyManager::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, "unable to open database file: " + path);

    // A file that is no database fails at the first statement.
    testing::write_text(dir / "garbage.db", std::string(4096, 'x'));
    // SQLite reads the file header only when it first needs the content, so the open itself
    // succeeds. The error text then carries no path, unlike the one above.
    const auto garbage = ApiKeyManager::open(dir / "garbage.db");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().message, "file is not a database");
}

TEST(ApiKeyStore, ConcurrentIssuingAndCheckingShareOneConnectionSafely) {
    TempDir dir;
    ApiKeyManager store = open_store(dir / "apikeys.db");
    std::vector<std::thread> threads;
    std::atomic<int> accepted_count{0};
    for (int t = 0; t < 4; ++t) {
        // The threads only count successes and leave the checks to the main thread. They hold
        // references to the store and the counter, so they must be joined before either goes away.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const auto key = store.create("load", std::nullopt);
                // A key has to be accepted as soon as create returns, even while other threads
                // write and list. Four threads with 20 keys each must reach 80.
                if (key && accepted(store, *key)) accepted_count.fetch_add(1);
                (void)store.list();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted_count.load(), 80);
    EXPECT_EQ(store.list()->size(), 80u);
}

TEST(ApiKeyCheck, RefusesEverythingButBearerAndAnEnabledKey) {
    TempDir dir;
    ApiKeyManager store = open_store(dir / "apikeys.db");
    const std::string key = create_key(store, "ci");
    const std::string disabled = create_key(store, "old");
    ASSERT_TRUE(store.disable(disabled).has_value());

    using R = KeyRefusal;
    // A missing header is reported before a missing store, as the last case shows. The word Bearer
    // and one space must match exactly, and DEL or bytes from 0x80 up make the header malformed.
    // What follows the space is the key as it stands, so an extra space, a lost last character or
    // nothing at all gives an unknown key. A disabled key gets that same answer, so a client
    // cannot tell it from one never issued.
    const struct {
        std::optional<std::string> header;
        bool with_store;
        std::optional<KeyRefusal> refusal;  // nothing: accepted
    } cases[] = {
        {"Bearer " + key, true, std::nullopt},
        {std::nullopt, true, R::MissingHeader},
        {"", true, R::MalformedHeader},
        {"Bearer", true, R::MalformedHeader},
        {"bearer " + key, true, R::MalformedHeader},
        {"Bearer\t" + key, true, R::MalformedHeader},
        {"Basic " + key, true, R::MalformedHeader},
        {"Bearer " + key + "\x7f", true, R::MalformedHeader},
        {"Bearer " + key + "\xc3\xa9", true, R::MalformedHeader},
        {"Bearer " + key + " ", true, R::UnknownKey},
        {"Bearer  " + key, true, R::UnknownKey},
        {"Bearer " + key.substr(0, 34), true, R::UnknownKey},
        {"Bearer ", true, R::UnknownKey},
        {"Bearer " + disabled, true, R::UnknownKey},
        {"Bearer " + key, false, R::StoreUnavailable},
        {std::nullopt, false, R::MissingHeader},
    };
    for (const auto& c : cases) {
        // A null pointer stands for having no store. With a well-formed header that gives
        // StoreUnavailable, not UnknownKey.
        const auto result = check_api_key(c.header, c.with_store ? &store : nullptr);
        const std::string label = c.header.value_or("<none>");
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value()) << label;
        } else {
            ASSERT_FALSE(result.has_value()) << label;
            EXPECT_EQ(result.error(), *c.refusal) << label;
        }
    }
}

TEST(ApiKeyCheck, RefusalBodiesAreRestErrorsThatNeverEchoTheKey) {
    const struct {
        KeyRefusal refusal;
        std::string body;
    } cases[] = {
        {KeyRefusal::MissingHeader,
         R"({"error":{"message":"Missing API key: send it as 'Authorization: Bearer <key>'",)"
         R"("type":"invalid_request_error"}})"},
        {KeyRefusal::MalformedHeader,
         R"({"error":{"message":"Malformed authorization header: expected 'Bearer <key>'",)"
         R"("type":"invalid_request_error"}})"},
        {KeyRefusal::StoreUnavailable,
         R"({"error":{"message":"API key store not available","type":"invalid_request_error"}})"},
        {KeyRefusal::UnknownKey,
         R"({"error":{"message":"Invalid API key","type":"invalid_request_error"}})"},
    };
    // The body is built from the refusal alone, so no key is at hand to be repeated. The <key> in
    // two of the texts is literal.
    for (const auto& c : cases) EXPECT_EQ(unauthorized_body(c.refusal), c.body);
}

}  // namespace
}  // namespace trevalo::middleware
