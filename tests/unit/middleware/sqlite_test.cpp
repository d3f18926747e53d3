/*
 * Checks the SQLite wrapper against real database files in a temporary directory. Statements are
 * prepared, bound, stepped and reset, and columns are read through typed accessors that report a
 * mismatch instead of converting. Failures come back as values with a code and a message, which
 * the last test compares with SQLite's own codes and wording.
 */
#include "middleware/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trevalo::middleware {
namespace {

using testing::TempDir;

// Throws because ASSERT macros need a function returning void; GoogleTest reports the exception as
// a failure of the running test. The connection is moved out to the caller.
SqliteConnection open_or_fail(const std::string& path) {
    auto db = SqliteConnection::open(path);
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
}

TEST(Sqlite, PreparedStatementsBindStepAndResetForReuse) {
    TempDir dir;
    // The connection is declared after the directory, so it is destroyed first and the file is
    // closed before its folder is removed.
    SqliteConnection db = open_or_fail(dir / "t.db");
    ASSERT_TRUE(db.execute("CREATE TABLE t (a INTEGER, b TEXT)").has_value());

    auto insert = db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    // Row 2 leaves its text unbound. If reset kept old bindings, that row would hold "row 1"
    // instead of NULL.
    for (const std::int64_t a : {1, 2, 3}) {
        ASSERT_TRUE(insert->bind_int64(1, a).has_value());
        // Reset unbinds: the second parameter is NULL unless bound again.
        if (a != 2) {
            ASSERT_TRUE(insert->bind_text(2, "row " + std::to_string(a)).has_value());
        }
        // An INSERT returns no rows, so its first step already reports Done.
        ASSERT_EQ(insert->step(), SqliteStatement::Step::Done);
        EXPECT_EQ(db.changes(), 1);
        insert->reset();
    }

    auto select = db.prepare("SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(select.has_value());
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
    while (select->step() == SqliteStatement::Step::Row) {
        rows.emplace_back(select->column_int64(0).value(), select->column_optional_text(1).value());
    }
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>> expected{
        {1, "row 1"}, {2, std::nullopt}, {3, "row 3"}};
    EXPECT_EQ(rows, expected);

    ASSERT_TRUE(db.execute("UPDATE t SET b = 'x'").has_value());
    EXPECT_EQ(db.changes(), 3);
}

TEST(Sqlite, ColumnReadsRefuseOtherStorageClassesRangesAndBadUtf8) {
    TempDir dir;
    SqliteConnection db = open_or_fail(dir / "t.db");
    // One row covers the storage classes, by column: 0 integer, 1 text, 2 real, 3 NULL, 4 an
    // integer of 2^32, 5 text with an invalid byte, 6 a blob, 7 the lowest 32-bit integer.
    auto row = db.prepare(
        "SELECT 7, 'text', 1.5, NULL, 4294967296, CAST(x'ff' AS TEXT), x'00', -2147483648");
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->step(), SqliteStatement::Step::Row);

    EXPECT_EQ(row->column_int64(0), 7);
    EXPECT_EQ(row->column_text(1), "text");
    EXPECT_EQ(row->column_int32(7), -2147483648);
    // SQLite itself would convert an integer or a real to text on request; the wrapper must refuse
    // instead, so a wrong column type does not pass unnoticed.
    for (const int index : {0, 2, 3, 6}) {
        const auto text = row->column_text(index);
        ASSERT_FALSE(text.has_value()) << index;
        EXPECT_EQ(text.error().code, SQLITE_MISMATCH);
    }
    for (const int index : {1, 2, 3}) EXPECT_FALSE(row->column_int64(index).has_value()) << index;
    EXPECT_TRUE(row->column_int64(4).has_value());
    // 4294967296 fits in 64 bits but not in 32; it must be refused, not cut down to 0.
    EXPECT_FALSE(row->column_int32(4).has_value());
    EXPECT_FALSE(row->column_text(5).has_value()) << "not UTF-8";
    // The optional read turns NULL into nothing, yet an integer is still a mismatch.
    EXPECT_EQ(row->column_optional_text(3).value(), std::nullopt);
    EXPECT_FALSE(row->column_optional_text(0).has_value());
}

TEST(Sqlite, FailuresCarryTheDatabaseMessage) {
    TempDir dir;
    SqliteConnection db = open_or_fail(dir / "t.db");

    const auto syntax = db.prepare("SELEC 1");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().message, R"(near "SELEC": syntax error)");

    ASSERT_TRUE(db.execute("CREATE TABLE u (k TEXT PRIMARY KEY)").has_value());
    ASSERT_TRUE(db.execute("INSERT INTO u VALUES ('a')").has_value());
    const auto duplicate = db.execute("INSERT INTO u VALUES ('a')");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY) << "extended result codes";
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: u.k");

    // A regular file where a directory should be.
    testing::write_text(dir / "file", "x");
    const std::string unopenable = (dir / "file" / "t.db").string();
    const auto failed = SqliteConnection::open(unopenable);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "unable to open database file: " + unopenable);

    std::string with_nul = dir / "t";
    // The zero byte is pushed separately because a literal would end at it. SQLite takes a C
    // string, so such a path would otherwise open the shorter name "t".
    with_nul.push_back('\0');
    with_nul += ".db";
    const auto nul = SqliteConnection::open(with_nul);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().code, SQLITE_MISUSE);
}

}  // namespace
}  // namespace trevalo::middleware
