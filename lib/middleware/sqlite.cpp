/*
 * Wraps SQLite's C calls so that failures come back as DbError values and handles are freed by
 * their owners. A connection is opened first and then prepares statements; the caller binds
 * parameters, steps, and reads columns while the step gives Row, and reset readies the same
 * statement for another run. Statements borrow the connection's handle to fetch error texts, which
 * are copied at once because a later call on that connection can replace them.
 */
#include "middleware/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "text/utf8.hpp"

namespace trevalo::middleware {
namespace {

std::string_view storage_class_name(int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        case SQLITE_NULL:
            return "NULL";
        default:
            return "unknown";
    }
}

// Creates a missing plain database file with mode 0600, so SQLite (which would use 0644 less
// the umask) opens a file only its owner can read. An existing file keeps its mode. URI names
// and in-memory databases are left to SQLite; a failure here is left for SQLite to report.
void create_owner_only(const std::string& path) noexcept {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
    // Without O_TRUNC or O_EXCL an existing database is opened and closed with its contents
    // untouched. O_NOFOLLOW makes the call fail when the last path component is a symbolic link,
    // so nothing is created through one here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

void SqliteStatement::Finalize::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

void SqliteConnection::Close::operator()(sqlite3* db) const noexcept {
    // Unlike sqlite3_close, this does not refuse while statements are open: SQLite frees the
    // handle once the last one is finalized.
    sqlite3_close_v2(db);
}

std::expected<void, DbError> SqliteStatement::check_bind(int rc) const {
    // SQLite refuses an index outside the statement's parameters, and also any binding made after
    // a step without a reset in between.
    if (rc == SQLITE_OK) return {};
    return std::unexpected(DbError{rc, sqlite3_errmsg(db_)});
}

std::expected<void, DbError> SqliteStatement::bind_text(int index, std::string_view value) {
    // The length is passed as an int, and a negative one tells SQLite to read up to the first NUL.
    // 3,000,000,000 bytes would turn into -1,294,967,296, so such sizes stop here.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(DbError{SQLITE_TOOBIG, "string or blob too big"});
    }
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's buffer may go
    // away before the step.
    return check_bind(sqlite3_bind_text(statement_.get(), index, value.data(),
                                        static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

std::expected<void, DbError> SqliteStatement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

std::expected<void, DbError> SqliteStatement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(statement_.get(), index));
}

std::expected<SqliteStatement::Step, DbError> SqliteStatement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    // A lock held by another connection also ends up here, as a busy code, once the busy timeout
    // has run out.
    return std::unexpected(DbError{rc, sqlite3_errmsg(db_)});
}

void SqliteStatement::reset() noexcept {
    // The result is dropped because it only repeats the failure of the last step. Resetting keeps
    // the bound values, hence the separate call that clears them.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

std::expected<void, DbError> SqliteStatement::check_type(int index, int expected) const {
    // Asked before the value is read, since SQLite's column calls convert silently: the text
    // "12abc" read as an integer would give 12 instead of an error.
    const int type = sqlite3_column_type(statement_.get(), index);
    if (type == expected) return {};
    const char* name = sqlite3_column_name(statement_.get(), index);
    return std::unexpected(
        DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index {} ({}), expected {}",
                                             storage_class_name(type), index, name ? name : "?",
                                             storage_class_name(expected))});
}

std::expected<std::string, DbError> SqliteStatement::column_text(int index) const {
    if (auto checked = check_type(index, SQLITE_TEXT); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The text is fetched before its size: the first call may convert the value to UTF-8, and the
    // byte count must describe the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
    const int size = sqlite3_column_bytes(statement_.get(), index);
    // The column is known to be TEXT by now, so a null pointer means that SQLite ran out of
    // memory, not that the value is NULL.
    if (data == nullptr) return std::unexpected(DbError{SQLITE_NOMEM, "out of memory"});
    // SQLite's buffer lasts only until the next step, reset or finalize, so the bytes are copied.
    // The explicit size keeps NUL characters inside the text.
    std::string text(data, static_cast<std::size_t>(size));
    if (!text::is_valid_utf8(text)) {
        const char* name = sqlite3_column_name(statement_.get(), index);
        return std::unexpected(
            DbError{SQLITE_MISMATCH,
                    fmt::format("Invalid UTF-8 text at index {} ({})", index, name ? name : "?")});
    }
    return text;
}

std::expected<std::optional<std::string>, DbError> SqliteStatement::column_optional_text(
    int index) const {
    // Only NULL becomes an empty optional; an empty text stays a string, and an INTEGER still
    // fails in column_text.
    if (sqlite3_column_type(statement_.get(), index) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    return column_text(index);
}

std::expected<std::int64_t, DbError> SqliteStatement::column_int64(int index) const {
    if (auto checked = check_type(index, SQLITE_INTEGER); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), index));
}

std::expected<std::int32_t, DbError> SqliteStatement::column_int32(int index) const {
    const auto value = column_int64(index);
    if (!value) return std::unexpected(value.error());
    // Checked before narrowing: 2147483647 passes, while 2147483648 is an error rather than a
    // wrapped negative number.
    if (*value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        const char* name = sqlite3_column_name(statement_.get(), index);
        return std::unexpected(
            DbError{SQLITE_MISMATCH, fmt::format("Integer {} out of range at index {} ({})", *value,
                                                 index, name ? name : "?")});
    }
    return static_cast<std::int32_t>(*value);
}

std::expected<SqliteConnection, DbError> SqliteConnection::open(const std::string& path) {
    // c_str() would end at the NUL, so a path of "a", NUL, "b" would open the file "a".
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(DbError{SQLITE_MISUSE, "database path contains a NUL character"});
    }
    create_owner_only(path);
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The handle exists even when opening failed, to carry the message; it is closed either way.
    SqliteConnection connection(raw);
    if (raw == nullptr) return std::unexpected(DbError{SQLITE_NOMEM, "out of memory"});
    if (rc != SQLITE_OK) {
        DbError error = connection.last_error(rc);
        // The low byte of an extended code is its primary code: 526 & 0xff is 14, SQLITE_CANTOPEN,
        // so its variants get the path too.
        if ((rc & 0xff) == SQLITE_CANTOPEN) error.message += ": " + path;
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(raw, 1);
    return connection;
}

std::expected<void, DbError> SqliteConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // Longer waits are capped at what an int holds: 30 days, 2,592,000,000 ms, become
    // 2,147,483,647 ms, about 24.8 days. Zero turns waiting off.
    const auto ms = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
    const int rc = sqlite3_busy_timeout(db_.get(), ms);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, DbError> SqliteConnection::execute(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
        const auto step = statement->step();
        if (!step) return std::unexpected(step.error());
        if (*step == SqliteStatement::Step::Done) return {};
    }
}

std::expected<SqliteStatement, DbError> SqliteConnection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(DbError{SQLITE_TOOBIG, "string or blob too big"});
    }
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(last_error(rc));
    }
    if (raw == nullptr) {
        // Only white space or a comment: nothing to run.
        return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    }
    // The statement borrows the raw handle, which keeps its address when the SqliteConnection
    // object is moved.
    return SqliteStatement(db_.get(), raw);
}

std::int64_t SqliteConnection::changes() const noexcept {
    // Rows changed by triggers or foreign key actions are not counted, and an UPDATE that matches
    // no row gives 0.
    return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

std::string SqliteConnection::error_message() const {
    return sqlite3_errmsg(db_.get());
}

DbError SqliteConnection::last_error(int rc) const {
    return DbError{rc, error_message()};
}

}  // namespace trevalo::middleware
