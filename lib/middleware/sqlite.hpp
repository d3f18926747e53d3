#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace trevalo::middleware {

// A failure reported by SQLite, or by this wrapper while reading a value: the (extended) result
// code and the message the database gives.
struct DbError {
    int code;
    std::string message;

    bool operator==(const DbError&) const = default;
};

// One prepared statement; finalized when destroyed. It uses its connection's handle, so it must
// not outlive the SqliteConnection that prepared it, and both belong to one thread at a time.
class SqliteStatement {
  public:
    enum class Step { Row, Done };

    // Parameters are numbered from 1, as "?1" in the SQL. Texts are copied.
    std::expected<void, DbError> bind_text(int index, std::string_view value);
    std::expected<void, DbError> bind_int64(int index, std::int64_t value);
    std::expected<void, DbError> bind_null(int index);

    std::expected<Step, DbError> step();
    // Back to before the first step, with every parameter unbound, ready to be run again.
    void reset() noexcept;

    // Columns of the current row, numbered from 0. Each reading refuses a value of another
    // storage class; text must be UTF-8.
    std::expected<std::string, DbError> column_text(int index) const;
    // NULL reads as nothing.
    std::expected<std::optional<std::string>, DbError> column_optional_text(int index) const;
    std::expected<std::int64_t, DbError> column_int64(int index) const;
    // An INTEGER that must fit a signed 32-bit value.
    std::expected<std::int32_t, DbError> column_int32(int index) const;

  private:
    friend class SqliteConnection;

    struct Finalize {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };

    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) noexcept
        : db_(db), statement_(statement) {}

    std::expected<void, DbError> check_bind(int rc) const;
    std::expected<void, DbError> check_type(int index, int expected) const;

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// One SQLite connection; closed when destroyed. It has no mutex of its own: the owner serialises
// every use.
class SqliteConnection {
  public:
    // Opens read-write, creating the file when missing, with URI file names allowed and extended
    // result codes. A new plain file is created owner-only (0600) before SQLite opens it, since
    // such a database may hold secrets. When the file cannot be opened the message ends with
    // ": " and the path. A path with a NUL character fails before any file access.
    static std::expected<SqliteConnection, DbError> open(const std::string& path);

    // How long a statement that meets another connection's lock retries before it fails.
    std::expected<void, DbError> set_busy_timeout(std::chrono::milliseconds timeout);

    // Prepares and runs one statement to its end, ignoring any rows (schema statements).
    std::expected<void, DbError> execute(std::string_view sql);

    std::expected<SqliteStatement, DbError> prepare(std::string_view sql);

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;

    // The database's message for the most recent failure on this connection.
    std::string error_message() const;

  private:
    struct Close {
        void operator()(sqlite3* db) const noexcept;
    };

    explicit SqliteConnection(sqlite3* db) noexcept : db_(db) {}

    DbError last_error(int rc) const;

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace trevalo::middleware
