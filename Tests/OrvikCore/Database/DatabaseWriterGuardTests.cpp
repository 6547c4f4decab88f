#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

using namespace orvik;

namespace {

// The first value of `sql`'s first row, read on a connection of its own.
SQLiteValue scalar(const QString& path, const QByteArray& sql) {
    auto statement = test::openWritable(path)->prepare(sql);
    return statement.step() ? statement.value(0) : SQLiteValue();
}

enum class Write { Edit, Delete };

// The sentence the user reads when the write of `row` is refused ("(written)" when it is not):
// an edit of v to `value`, or the row's deletion.
std::string outcome(DatabaseWriter& writer, const TableSchema& schema, Write write, const DatabaseRow& row,
                    const SQLiteValue& value) {
    try {
        if (write == Write::Edit)
            finishedResult(writer.apply(schema, {{row, QStringLiteral("v"), value, {}}}));
        else
            writer.remove(schema, {row}).waitForFinished();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), 1);
        return error.errorDescription().toStdString();
    }
    return "(written)";
}

std::string changedSentence(Write write) {
    return write == Write::Edit ? "This row changed in another application. Refresh before editing."
                                : "This row changed externally. Refresh before deleting.";
}

} // namespace

// The value the user saw guards an edit or a deletion by its storage class and bytes. A change
// another program made that the column's collation (NOCASE, RTRIM) or SQLite's numeric comparison
// (1 against 1.0 in an untyped column) would call equal still stops the write.
TEST(DatabaseWriterGuards, ChangesEqualUnderTheColumnsComparisonStillStopTheWrite) {
    struct Case {
        const char* name;
        const char* script; // t(id, v) holding the row 1 with the value the user reads
        const char* change; // another program's change of that value
        const char* changed; // true of the stored value exactly when the change is still there
    };
    const Case cases[] = {
        {"nocase text",
         "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT COLLATE NOCASE); INSERT INTO t VALUES (1, 'alice');",
         "UPDATE t SET v = 'ALICE' WHERE id = 1;", "typeof(v) = 'text' AND v = 'ALICE' COLLATE BINARY"},
        {"rtrim text",
         "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT COLLATE RTRIM); INSERT INTO t VALUES (1, 'red');",
         "UPDATE t SET v = 'red  ' WHERE id = 1;", "typeof(v) = 'text' AND v = 'red  ' COLLATE BINARY"},
        {"untyped integer to real", "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 1);",
         "UPDATE t SET v = 1.0 WHERE id = 1;", "typeof(v) = 'real' AND v = 1.0"},
    };

    for (const Case& test : cases) {
        for (const Write write : {Write::Edit, Write::Delete}) {
            SCOPED_TRACE(std::string(test.name) + (write == Write::Edit ? " / edit" : " / delete"));
            test::TemporaryDatabases dbs;
            const QString path = dbs.create(QStringLiteral("g.sqlite"), test.script);

            DatabaseReader reader;
            finishedResult(reader.open(path));
            const TableSchema schema =
                finishedResult(reader.schema(DatabaseObject{QStringLiteral("t"), QStringLiteral("table"), QString()}));
            const RowPage page = finishedResult(reader.page(schema, BrowseRequest{}, std::nullopt));
            ASSERT_EQ(page.rows.size(), 1);
            const DatabaseRow seen = page.rows.first();

            test::runScript(test::openWritable(path), test.change);

            DatabaseWriter writer;
            writer.unlock(path).waitForFinished();
            EXPECT_EQ(outcome(writer, schema, write, seen, SQLiteValue::text("bob")), changedSentence(write));
            EXPECT_EQ(scalar(path, QByteArray("SELECT count(*) FROM t WHERE id = 1 AND ") + test.changed)
                          .integerValue(),
                      1)
                << "the other program's change was lost";

            // Read again, the row is written.
            const DatabaseRow fresh = finishedResult(reader.page(schema, BrowseRequest{}, std::nullopt)).rows.value(0);
            EXPECT_EQ(outcome(writer, schema, write, fresh, SQLiteValue::text("bob")), "(written)");
            EXPECT_EQ(scalar(path, "SELECT group_concat(v) FROM t").display().toStdString(),
                      write == Write::Edit ? "bob" : "NULL");
        }
    }
}

namespace {

// Same storage class and the same bits: -0.0 and 0.0 are different values here.
bool identical(const SQLiteValue& a, const SQLiteValue& b) {
    if (a.kind() != b.kind())
        return false;
    if (a.kind() == SQLiteValue::Kind::Real)
        return std::bit_cast<std::uint64_t>(a.realValue()) == std::bit_cast<std::uint64_t>(b.realValue());
    return a == b;
}

// The stored value of v in row 1, loaded whole, or nothing when the row is gone.
std::optional<SQLiteValue> storedV(const QString& path) {
    auto statement = test::openWritable(path)->prepare(QByteArrayLiteral("SELECT v FROM t WHERE id = 1"));
    if (!statement.step())
        return std::nullopt;
    return statement.value(0, true);
}

} // namespace

// A write is guarded by exactly the value read: reals bit for bit (another program's -0.0 is not
// the 0.0 the user saw, nor the other way round), and a deletion also by the values the grid
// never loaded (every blob, long texts), through their storage class, size and digest. Deletions
// take their rows from the selection read, as the grid hands them over; edits the page's rows.
TEST(DatabaseWriterGuards, EveryValueReadGuardsExactly) {
    struct Case {
        const char* name;
        const char* type;   // declared type of v
        const char* before; // v as the user reads it
        const char* after;  // another program's value
        bool editable;      // the value is loaded in the grid, so the edit guards it too
        const char* encoding = "UTF-8";
    };
    const Case cases[] = {
        {"negative zero to zero", "", "-0.0", "0.0", true},
        {"zero to negative zero", "", "0.0", "-0.0", true},
        {"blob to another blob", "BLOB", "x'00'", "x'01'", false},
        {"empty blob to NULL", "BLOB", "x''", "NULL", false},
        {"blob to text of its bytes", "", "x'616263'", "'abc'", false},
        {"long text to another", "TEXT", "printf('%.*c', 70000, 'a')", "printf('%.*c', 69999, 'a') || 'b'", false},
        // A lone surrogate, read as U+FFFD, would pass for another program's U+FFFD.
        {"lone surrogate to U+FFFD", "TEXT", "CAST(x'00d8' AS TEXT)", "CAST(x'fdff' AS TEXT)", true, "UTF-16le"},
    };

    for (const Case& test : cases) {
        for (const Write write : {Write::Edit, Write::Delete}) {
            if (write == Write::Edit && !test.editable)
                continue;
            SCOPED_TRACE(std::string(test.name) + (write == Write::Edit ? " / edit" : " / delete"));
            test::TemporaryDatabases dbs;
            const QByteArray encoding = QByteArray("PRAGMA encoding = '") + test.encoding + "';";
            const QString path = dbs.create(QStringLiteral("g.sqlite"),
                                            (encoding + "CREATE TABLE t(id INTEGER PRIMARY KEY, v " + test.type +
                                             "); INSERT INTO t VALUES (1, " + test.before + ");")
                                                .constData());
            const SQLiteValue changed = *storedV(dbs.create(
                QStringLiteral("after.sqlite"),
                (encoding + "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, " + test.after + ");")
                    .constData()));

            DatabaseReader reader;
            finishedResult(reader.open(path));
            const TableSchema schema =
                finishedResult(reader.schema(DatabaseObject{QStringLiteral("t"), QStringLiteral("table"), QString()}));
            const auto seen = [&] {
                return write == Write::Edit ? finishedResult(reader.page(schema, BrowseRequest{}, std::nullopt)).rows.value(0)
                                            : finishedResult(reader.selectedRows(schema, BrowseRequest{}, {0})).value(0);
            };
            const DatabaseRow before = seen();

            test::runScript(test::openWritable(path),
                            (QByteArray("UPDATE t SET v = ") + test.after + " WHERE id = 1;").constData());

            DatabaseWriter writer;
            writer.unlock(path).waitForFinished();
            EXPECT_EQ(outcome(writer, schema, write, before, SQLiteValue::text("new")), changedSentence(write));
            const std::optional<SQLiteValue> stored = storedV(path);
            if (!stored) {
                ADD_FAILURE() << "the other program's row was deleted";
                continue;
            }
            EXPECT_TRUE(identical(*stored, changed)) << "the other program's value was overwritten";

            // Read again, the row is written.
            EXPECT_EQ(outcome(writer, schema, write, seen(), SQLiteValue::text("new")), "(written)");
            const std::optional<SQLiteValue> written = storedV(path);
            if (write == Write::Edit)
                EXPECT_TRUE(written && identical(*written, SQLiteValue::text("new")));
            else
                EXPECT_FALSE(written);
        }
    }
}
