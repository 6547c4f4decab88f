#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvik;

namespace {

// The first value of `sql`'s first row, read on a connection of its own.
SQLiteValue scalar(const QString& path, const QByteArray& sql) {
    auto statement = test::openWritable(path)->prepare(sql);
    return statement.step() ? statement.value(0) : SQLiteValue();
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
    enum class Write { Edit, Delete };

    for (const Case& test : cases) {
        for (const Write write : {Write::Edit, Write::Delete}) {
            SCOPED_TRACE(std::string(test.name) + (write == Write::Edit ? " / edit" : " / delete"));
            test::TemporaryDatabases dbs;
            const QString path = dbs.create(QStringLiteral("g.sqlite"), test.script);

            DatabaseReader reader;
            reader.open(path).result();
            const TableSchema schema =
                reader.schema(DatabaseObject{QStringLiteral("t"), QStringLiteral("table"), QString()}).result();
            const RowPage page = reader.page(schema, BrowseRequest{}, std::nullopt).result();
            ASSERT_EQ(page.rows.size(), 1);
            const DatabaseRow seen = page.rows.first();

            test::runScript(test::openWritable(path), test.change);

            DatabaseWriter writer;
            writer.unlock(path).waitForFinished();
            QString failure = QStringLiteral("(written)");
            try {
                if (write == Write::Edit)
                    writer.apply(schema, {{seen, QStringLiteral("v"), SQLiteValue::text("bob"), {}}}).result();
                else
                    writer.remove(schema, {seen}).waitForFinished();
            } catch (const DatabaseError& error) {
                EXPECT_EQ(error.code(), 1);
                failure = error.errorDescription();
            }

            EXPECT_EQ(failure.toStdString(),
                      write == Write::Edit ? "This row changed in another application. Refresh before editing."
                                           : "This row changed externally. Refresh before deleting.");
            EXPECT_EQ(scalar(path, QByteArray("SELECT count(*) FROM t WHERE id = 1 AND ") + test.changed)
                          .integerValue(),
                      1)
                << "the other program's change was lost";

            // Read again, the row is written.
            const DatabaseRow fresh = reader.page(schema, BrowseRequest{}, std::nullopt).result().rows.value(0);
            if (write == Write::Edit)
                writer.apply(schema, {{fresh, QStringLiteral("v"), SQLiteValue::text("bob"), {}}}).result();
            else
                writer.remove(schema, {fresh}).waitForFinished();
            EXPECT_EQ(scalar(path, "SELECT group_concat(v) FROM t").display().toStdString(),
                      write == Write::Edit ? "bob" : "NULL");
        }
    }
}
