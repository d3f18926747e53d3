#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "middleware/sharded_map.hpp"
#include "middleware/sqlite.hpp"

namespace trevalo::middleware {

// The store's database file, relative to the working directory.
inline constexpr std::string_view kApiKeyDatabaseFile = "apikeys.db";
// Every issued key starts with these three characters; the OpenAI clients that talk to the
// gateway expect keys of this shape.
inline constexpr std::string_view kApiKeyPrefix = "sk-";
inline constexpr std::chrono::milliseconds kApiKeyBusyTimeout{5000};

// One client key: a row of the api_keys table.
struct ApiKeyInfo {
    std::string key;
    std::string name;
    std::int64_t created_at = 0;  // whole seconds since 1970-01-01 UTC
    bool enabled = false;
    std::optional<std::string> metadata;

    bool operator==(const ApiKeyInfo&) const = default;
};

// The API-key store: the SQLite connection behind a mutex, and the enabled keys in memory.
// Every statement runs with the mutex held; create() and disable() change the in-memory map
// under the same mutex, so the map and the table change together. Copies share both.
class ApiKeyManager {
  public:
    // Opens (creating when missing, owner-only) the database at `path`, creates the table and
    // its index when absent and loads the enabled rows.
    static std::expected<ApiKeyManager, DbError> open(const std::string& path);

    // Whether `key` is an enabled key. Reads only the in-memory map, never the database.
    bool is_enabled(std::string_view key) const noexcept;

    // Issues a key: the prefix and the 32 lower-case hex digits of a random version-4 UUID,
    // created now. Nothing is stored or returned when the random source or the clock fails.
    std::expected<std::string, DbError> create(std::string_view name,
                                               std::optional<std::string_view> metadata);

    // Every row in table order, disabled ones too.
    std::expected<std::vector<ApiKeyInfo>, DbError> list() const;

    // Marks the key's row disabled and forgets the key; a key that matches no row is no error.
    std::expected<void, DbError> disable(std::string_view key);

  private:
    // Keys are looked up by their SHA-256 digest, compared in constant time, so the time a
    // lookup takes tells nothing about how much of a presented key matches an issued one.
    using KeyDigest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const KeyDigest& digest) const noexcept;
    };
    struct DigestEqual {
        bool operator()(const KeyDigest& a, const KeyDigest& b) const noexcept;
    };
    using KeyCache = ShardedMap<KeyDigest, ApiKeyInfo, DigestHash, DigestEqual>;

    struct Connection {
        explicit Connection(SqliteConnection opened) : db(std::move(opened)) {}
        std::mutex mutex;
        SqliteConnection db;
    };

    ApiKeyManager(std::shared_ptr<Connection> conn, std::shared_ptr<KeyCache> cache)
        : conn_(std::move(conn)), cache_(std::move(cache)) {}

    static std::optional<KeyDigest> digest(std::string_view key) noexcept;

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<KeyCache> cache_;
};

// Why the key check refused a request; every refusal is a 401.
enum class KeyRefusal {
    MissingHeader,     // no authorization header
    MalformedHeader,   // not "Bearer <key>", or bytes outside printable ASCII
    StoreUnavailable,  // the store failed to open at start-up: no key is enabled
    UnknownKey,        // not an enabled key
};

std::string_view refusal_message(KeyRefusal refusal) noexcept;

// The 401 body: {"error":{"message":...,"type":"invalid_request_error"}}. Never holds the key.
std::string unauthorized_body(KeyRefusal refusal);

// The client key check of the /v1/ routes, given the request's first authorization value and
// the store (null when it failed to open). The key is everything after "Bearer ", untrimmed.
std::expected<void, KeyRefusal> check_api_key(std::optional<std::string_view> authorization,
                                              const ApiKeyManager* store) noexcept;

}  // namespace trevalo::middleware
