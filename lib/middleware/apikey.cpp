/*
 * Keeps API keys in an SQLite table and mirrors the enabled ones in a cache indexed by SHA-256
 * digest, so that checking a request needs no database access. open creates the table and fills
 * the cache; create and disable change the table first and the cache second, both under the
 * connection's mutex, so a failed statement leaves the cache as it was. check_api_key takes the
 * key out of the authorization header and asks the cache through is_enabled. refusal_message and
 * unauthorized_body turn a refusal into the JSON reply.
 */
#include "middleware/apikey.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "middleware/bearer.hpp"
#include "text/hex.hpp"

namespace trevalo::middleware {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS api_keys (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                name TEXT NOT NULL,\n"
    "                created_at INTEGER NOT NULL,\n"
    "                enabled INTEGER NOT NULL DEFAULT 1,\n"
    "                metadata TEXT\n"
    "            )";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_enabled ON api_keys(enabled)";
// read_row takes columns by position, so this list and the one in kSelectAll must keep the same
// order.
constexpr std::string_view kSelectEnabled =
    "SELECT key, name, created_at, enabled, metadata FROM api_keys WHERE enabled = 1";
constexpr std::string_view kSelectAll =
    "SELECT key, name, created_at, enabled, metadata FROM api_keys";
// `enabled` is fixed at 1, and the primary key makes SQLite refuse a key that is already stored.
constexpr std::string_view kInsert =
    "INSERT INTO api_keys (key, name, created_at, enabled, metadata) VALUES (?1, ?2, ?3, 1, ?4)";
// The row is kept, so a disabled key still appears in list().
constexpr std::string_view kDisable = "UPDATE api_keys SET enabled = 0 WHERE key = ?1";

// Gives failures that do not come from SQLite the same error type, under SQLite's generic code.
DbError local_error(std::string message) {
    return DbError{SQLITE_ERROR, std::move(message)};
}

// The row the statement stands on, columns in table order.
std::expected<ApiKeyInfo, DbError> read_row(const SqliteStatement& statement) {
    ApiKeyInfo info;
    auto key = statement.column_text(0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto name = statement.column_text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    const auto created_at = statement.column_int64(2);
    if (!created_at) return std::unexpected(created_at.error());
    const auto enabled = statement.column_int32(3);
    if (!enabled) return std::unexpected(enabled.error());
    auto metadata = statement.column_optional_text(4);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    info.key = std::move(*key);
    info.name = std::move(*name);
    info.created_at = *created_at;
    // Any value other than 0 reads as enabled here, whereas kSelectEnabled picks only rows that
    // hold exactly 1.
    info.enabled = *enabled != 0;
    info.metadata = std::move(*metadata);
    return info;
}

// Every row `sql` yields, until the first that cannot be read.
std::expected<std::vector<ApiKeyInfo>, DbError> read_rows(SqliteConnection& db,
                                                          std::string_view sql) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<ApiKeyInfo> rows;
    while (true) {
        const auto step = statement->step();
        // One failed step or unreadable row fails the whole call; the rows gathered so far are
        // dropped.
        if (!step) return std::unexpected(step.error());
        if (*step == SqliteStatement::Step::Done) return rows;
        auto row = read_row(*statement);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
}

// Builds a key from the prefix and a random version 4 UUID in hex. Of its 128 bits, 6 are fixed by
// the version and variant, which leaves 122 random ones.
std::expected<std::string, DbError> new_key() {
    std::array<unsigned char, 16> uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
        const unsigned long code = ERR_get_error();
        char reason[256] = "no further detail";
        if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
        // Empties this thread's OpenSSL error queue, so that later calls do not find leftovers of
        // this failure.
        ERR_clear_error();
        return std::unexpected(local_error(std::string("random source unavailable: ") + reason));
    }
    // Keeps the low four bits and sets the high ones to 4: 0xff becomes 0x4f.
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf.
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string key(kApiKeyPrefix);
    text::append_hex(key, uuid);
    return key;
}

std::expected<std::int64_t, DbError> unix_seconds_now() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (since_epoch.count() < 0) {
        return std::unexpected(local_error("system clock is before 1970-01-01"));
    }
    return static_cast<std::int64_t>(since_epoch.count());
}

}  // namespace

std::size_t ApiKeyManager::DigestHash::operator()(const KeyDigest& digest) const noexcept {
    std::size_t value = 0;
    // SHA-256 output is evenly spread, so its first bytes already serve as a hash without more
    // mixing. The copy avoids reading the byte array through a misaligned pointer.
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

bool ApiKeyManager::DigestEqual::operator()(const KeyDigest& a, const KeyDigest& b) const noexcept {
    // The comparison takes the same time wherever the digests differ, so its duration does not
    // tell how much of them matches.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Every cache access goes through this digest: open, create, disable and is_enabled must all use
// the same one to find each other's entries. nullopt means OpenSSL failed, and each caller treats
// that as a failure or a refusal.
std::optional<ApiKeyManager::KeyDigest> ApiKeyManager::digest(std::string_view key) noexcept {
    KeyDigest out{};
    unsigned int length = 0;
    // Fetched once: EVP_sha256() makes OpenSSL look the implementation up again at every digest,
    // under its provider locks. Never freed: it may be needed until OpenSSL's own exit handler.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* const algorithm = kSha256 != nullptr ? kSha256 : EVP_sha256();
    if (EVP_Digest(key.data(), key.size(), out.data(), &length, algorithm, nullptr) != 1 ||
        length != out.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

std::expected<ApiKeyManager, DbError> ApiKeyManager::open(const std::string& path) {
    auto db = SqliteConnection::open(path);
    if (!db) return std::unexpected(std::move(db.error()));
    // Set before the first statement, so that creating the table already waits for a lock held by
    // another connection.
    if (auto set = db->set_busy_timeout(kApiKeyBusyTimeout); !set) {
        return std::unexpected(std::move(set.error()));
    }
    // IF NOT EXISTS makes both statements do nothing on a database that already has the table and
    // index.
    for (const std::string_view sql : {kCreateTable, kCreateIndex}) {
        if (auto done = db->execute(sql); !done) return std::unexpected(std::move(done.error()));
    }

    auto conn = std::make_shared<Connection>(std::move(*db));
    auto cache = std::make_shared<KeyCache>();
    // Declared after conn, so on an early return it unlocks before the mutex is destroyed. On
    // success the mutex lives on in the returned manager, which takes over the pointer.
    std::lock_guard lock(conn->mutex);
    auto rows = read_rows(conn->db, kSelectEnabled);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
        // The digest must be taken before the row, and its key with it, is moved into the cache.
        const auto key_digest = digest(row.key);
        // One key that cannot be digested fails the opening, rather than leaving an enabled key
        // silently refused.
        if (!key_digest) return std::unexpected(local_error("cannot digest a stored key"));
        cache->insert_or_assign(*key_digest, std::move(row));
    }
    return ApiKeyManager(std::move(conn), std::move(cache));
}

// Takes no connection mutex, so requests are not held up by a running create, list or disable. A
// failed digest counts as not enabled.
bool ApiKeyManager::is_enabled(std::string_view key) const noexcept {
    const auto key_digest = digest(key);
    if (!key_digest) return false;
    try {
        return cache_->contains(*key_digest);
    } catch (...) {
        // A lock that cannot be taken: when in doubt, the key is not accepted.
        return false;
    }
}

std::expected<std::string, DbError> ApiKeyManager::create(
    std::string_view name, std::optional<std::string_view> metadata) {
    // Key, time and digest are all made before the lock and the insert, so a failure in any of
    // them leaves no stored row behind.
    auto key = new_key();
    if (!key) return std::unexpected(std::move(key.error()));
    const auto created_at = unix_seconds_now();
    if (!created_at) return std::unexpected(created_at.error());
    const auto key_digest = digest(*key);
    if (!key_digest) return std::unexpected(local_error("cannot digest the new key"));

    std::lock_guard lock(conn_->mutex);
    auto statement = conn_->db.prepare(kInsert);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // Every bind runs, but the first failure is the one reported.
    const std::expected<void, DbError> binds[] = {
        statement->bind_text(1, *key),
        statement->bind_text(2, name),
        statement->bind_int64(3, *created_at),
        metadata ? statement->bind_text(4, *metadata) : statement->bind_null(4),
    };
    for (const auto& bound : binds) {
        if (!bound) return std::unexpected(bound.error());
    }
    // The cache is touched only after the row is stored, so a key that failed to be saved is not
    // accepted.
    if (auto step = statement->step(); !step) return std::unexpected(std::move(step.error()));
    cache_->insert_or_assign(
        *key_digest, ApiKeyInfo{*key, std::string(name), *created_at, true,
                                metadata ? std::optional<std::string>(*metadata) : std::nullopt});
    return key;
}

std::expected<std::vector<ApiKeyInfo>, DbError> ApiKeyManager::list() const {
    std::lock_guard lock(conn_->mutex);
    // Reads the table because the cache lacks disabled keys. The lock is held until the last row
    // is read.
    return read_rows(conn_->db, kSelectAll);
}

std::expected<void, DbError> ApiKeyManager::disable(std::string_view key) {
    const auto key_digest = digest(key);
    if (!key_digest) return std::unexpected(local_error("cannot digest the key"));

    std::lock_guard lock(conn_->mutex);
    auto statement = conn_->db.prepare(kDisable);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, key); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    // An UPDATE that matches no row also succeeds, so disabling an unknown or already disabled key
    // is no error.
    if (auto step = statement->step(); !step) return std::unexpected(std::move(step.error()));
    // Requests with this key are refused from here on; had the update failed, the key would have
    // stayed accepted.
    cache_->erase(*key_digest);
    return {};
}

std::string_view refusal_message(KeyRefusal refusal) noexcept {
    switch (refusal) {
        case KeyRefusal::MissingHeader:
            return "Missing API key: send it as 'Authorization: Bearer <key>'";
        case KeyRefusal::MalformedHeader:
            return "Malformed authorization header: expected 'Bearer <key>'";
        case KeyRefusal::StoreUnavailable:
            return "API key store not available";
        case KeyRefusal::UnknownKey:
            return "Invalid API key";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new refusal is not handled.
    return "Invalid API key";
}

std::string unauthorized_body(KeyRefusal refusal) {
    nlohmann::json body = nlohmann::json::object();
    // Indexing the absent "error" creates it as a nested object, giving
    // {"error":{"message":"...","type":"invalid_request_error"}}.
    body["error"]["message"] = refusal_message(refusal);
    body["error"]["type"] = "invalid_request_error";
    return body.dump();
}

// The header is judged before the store, so a missing or malformed one is reported as such even
// when there is no store.
std::expected<void, KeyRefusal> check_api_key(std::optional<std::string_view> authorization,
                                              const ApiKeyManager* store) noexcept {
    if (!authorization) return std::unexpected(KeyRefusal::MissingHeader);
    // The prefix must match exactly, including case. This test also guarantees that the substr
    // below starts within the text and cannot throw, which matters in a noexcept function.
    if (!is_header_text(*authorization) || !authorization->starts_with(kBearerPrefix)) {
        return std::unexpected(KeyRefusal::MalformedHeader);
    }
    if (store == nullptr) return std::unexpected(KeyRefusal::StoreUnavailable);
    // Everything after the prefix is the key, with no trimming: a trailing space becomes part of
    // it and changes the digest.
    if (!store->is_enabled(authorization->substr(kBearerPrefix.size()))) {
        return std::unexpected(KeyRefusal::UnknownKey);
    }
    return {};
}

}  // namespace trevalo::middleware
