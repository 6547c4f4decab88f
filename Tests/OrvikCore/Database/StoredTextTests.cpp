#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvik;

namespace {

// Rows as SQLite stores them, written as hexadecimal by SQLite itself, so the comparison does not
// depend on how the program reads text.
QList<QByteArray> hexRows(const QString& path, const QString& sql) {
    auto statement = SQLiteConnection::open(path, SQLiteConnection::Options{})->prepare(sql);
    QList<QByteArray> rows;
    while (statement.step())
        rows.append(statement.value(0).bytes());
    return rows;
}

// The stored identity values, in key order.
QList<SQLiteValue> storedIdentities(const QString& path, const QString& table, const QString& key) {
    const QString sql = QStringLiteral("SELECT typeof(%1) || ':' || hex(%1) FROM %2 ORDER BY %1")
                            .arg(quoteIdentifier(key), quoteIdentifier(table));
    QList<SQLiteValue> values;
    for (const QByteArray& row : hexRows(path, sql)) {
        const QList<QByteArray> parts = row.split(':');
        const QByteArray bytes = QByteArray::fromHex(parts.at(1));
        values.append(parts.at(0) == "integer" ? SQLiteValue::integer(bytes.toLongLong()) : SQLiteValue::text(bytes));
    }
    return values;
}

SQLiteValue storedText(const char* hex) { return SQLiteValue::text(QByteArray::fromHex(hex)); }

// The values of `values` that `other` does not hold as often, as readable text.
std::vector<std::string> described(const QList<SQLiteValue>& values, const QList<SQLiteValue>& other) {
    std::vector<std::string> result;
    QList<SQLiteValue> rest = other;
    for (const SQLiteValue& value : values) {
        if (rest.removeOne(value))
            continue;
        result.push_back(value.kind() == SQLiteValue::Kind::Integer ? std::to_string(value.integerValue())
                                                                    : "x'" + value.bytes().toHex().toStdString() + "'");
    }
    return result;
}

// Every row of the table's default browse, page after page.
QList<DatabaseRow> allPages(DatabaseReader& reader, const TableSchema& schema) {
    QList<DatabaseRow> rows;
    std::optional<PageToken> token;
    for (int pages = 0; pages < 10; ++pages) {
        const RowPage page = finishedResult(reader.page(schema, BrowseRequest{}, token));
        if (page.rows.isEmpty())
            break;
        rows.append(page.rows);
        token = page.next;
    }
    return rows;
}

} // namespace

// Text that is not valid UTF-8 keeps its stored bytes wherever it addresses a row: as a keyset
// token across page boundaries (pages hold 500 rows), as an identity and as the guard of an edit
// or a deletion.
TEST(StoredText, InvalidUtf8KeysAndCellsPageEditAndDeleteByTheirBytes) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(
        QStringLiteral("bytes.sqlite"),
        // k: 499 keys before x'6280', which ends the first page; x'62ff' ends the second.
        "CREATE TABLE k(key TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 498)"
        " INSERT INTO k SELECT printf('a%04d', x), x FROM c;"
        "INSERT INTO k VALUES (CAST(x'6280' AS TEXT), 1), (CAST(x'6281' AS TEXT), 2);"
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 497)"
        " INSERT INTO k SELECT CAST(x'62c3a9' AS TEXT) || printf('%03d', x), x FROM c;"
        "INSERT INTO k VALUES (CAST(x'62ff' AS TEXT), 3);"
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 9)"
        " INSERT INTO k SELECT 'c' || x, x FROM c;"
        // r: invalid cells in the rows on both sides of the first page boundary and at the second.
        "CREATE TABLE r(id INTEGER PRIMARY KEY, name TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1010)"
        " INSERT INTO r SELECT x, 'n' || x FROM c;"
        "UPDATE r SET name = CAST(x'6280' AS TEXT) WHERE id = 500;"
        "UPDATE r SET name = CAST(x'62ff' AS TEXT) WHERE id = 501;"
        "UPDATE r SET name = CAST(x'ff' AS TEXT) WHERE id = 1000;");

    struct Case {
        QString table;
        QString key;
        QString edited;
        SQLiteValue newValue;
        QList<SQLiteValue> special; // identities of the rows edited and deleted
    };
    const Case cases[] = {
        {QStringLiteral("k"), QStringLiteral("key"), QStringLiteral("v"), SQLiteValue::integer(-1),
         {storedText("6280"), storedText("6281"), storedText("62ff")}},
        {QStringLiteral("r"), QStringLiteral("id"), QStringLiteral("name"), SQLiteValue::text("fixed"),
         {SQLiteValue::integer(500), SQLiteValue::integer(501), SQLiteValue::integer(1000)}},
    };

    DatabaseReader reader;
    finishedResult(reader.open(path));
    DatabaseWriter writer;
    writer.unlock(path).waitForFinished();

    for (const Case& test : cases) {
        SCOPED_TRACE(test.table.toStdString());
        const TableSchema schema =
            finishedResult(reader.schema(DatabaseObject{test.table, QStringLiteral("table"), QString()}));
        ASSERT_EQ(schema.identity, QStringList{test.key});
        const QList<SQLiteValue> stored = storedIdentities(path, test.table, test.key);
        ASSERT_EQ(stored.size(), 1010);
        const QString contentsSql = QStringLiteral("SELECT hex(%1) || ':' || hex(%2) FROM %3 ORDER BY %1")
                                        .arg(quoteIdentifier(test.key), quoteIdentifier(test.edited),
                                             quoteIdentifier(test.table));
        const QList<QByteArray> contents = hexRows(path, contentsSql);

        // Every row exactly once, in key order, paging by keyset.
        QList<SQLiteValue> paged;
        QList<DatabaseRow> specialRows;
        for (const DatabaseRow& row : allPages(reader, schema)) {
            paged.append(row.identity);
            if (test.special.contains(row.identity.first()))
                specialRows.append(row);
        }
        EXPECT_EQ(described(paged, stored), described(stored, paged)) << "rows missed or repeated";
        EXPECT_TRUE(paged == stored) << "rows out of key order";
        ASSERT_EQ(specialRows.size(), test.special.size());

        // Edited by identity and guarded by the bytes read; the undo writes the old bytes back.
        QList<CellChange> edits;
        for (const DatabaseRow& row : specialRows)
            edits.append(CellChange{row, test.edited, test.newValue, {}});
        const QList<CellChange> undo = finishedResult(writer.apply(schema, edits));
        const QString editedSql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 IS ? ORDER BY %1")
                                      .arg(quoteIdentifier(test.key), quoteIdentifier(test.table),
                                           quoteIdentifier(test.edited));
        QList<SQLiteValue> edited;
        {
            auto statement =
                SQLiteConnection::open(path, SQLiteConnection::Options{})->prepare(editedSql, {test.newValue});
            while (statement.step())
                edited.append(statement.value(0));
        }
        EXPECT_EQ(described(edited, test.special), described(test.special, edited)) << "rows edited wrongly";
        finishedResult(writer.apply(schema, undo));
        EXPECT_EQ(hexRows(path, contentsSql), contents);

        // Deleted, guarded by every value read.
        writer.remove(schema, specialRows).waitForFinished();
        const QList<SQLiteValue> after = storedIdentities(path, test.table, test.key);
        EXPECT_EQ(described(stored, after), described(test.special, {})) << "wrong rows deleted";
        EXPECT_EQ(after.size(), stored.size() - test.special.size());
    }
}

// A UTF-16 file may hold text that is not valid Unicode: lone surrogates. Such text keeps its
// stored code units wherever it addresses a row: as a keyset token across page boundaries, as the
// identity of an edit, its re-read and its undo, and in the guards of a deletion.
TEST(StoredText, LoneSurrogateKeysOfUtf16FilesPageEditAndDeleteByTheirUnits) {
    struct Case {
        const char* encoding;
        const char* high; // a lone U+D800 and a lone U+DC00 as the file stores them
        const char* low;
    };
    const Case cases[] = {{"UTF-16le", "x'00d8'", "x'00dc'"}, {"UTF-16be", "x'd800'", "x'dc00'"}};
    constexpr int rowCount = 1100; // three pages

    for (const Case& test : cases) {
        SCOPED_TRACE(test.encoding);
        test::TemporaryDatabases dbs;
        // Every key starts with a lone surrogate, and every other one ends with one; v is the key's
        // position.
        const QByteArray script =
            QByteArray("PRAGMA encoding = '") + test.encoding +
            "';"
            "CREATE TABLE k(key TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
            "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " +
            QByteArray::number(rowCount - 1) + ") INSERT INTO k SELECT CAST(" + test.high +
            " AS TEXT) || printf('%04d', x) || CASE x % 2 WHEN 0 THEN '' ELSE CAST(" + test.low +
            " AS TEXT) END, x FROM c;";
        const QString path = dbs.create(QStringLiteral("utf16.sqlite"), script.constData());
        const QString keysSql = QStringLiteral("SELECT group_concat(hex(key)) FROM k");
        const QList<QByteArray> keys = hexRows(path, keysSql);

        DatabaseReader reader;
        finishedResult(reader.open(path));
        const TableSchema schema =
            finishedResult(reader.schema(DatabaseObject{QStringLiteral("k"), QStringLiteral("table"), QString()}));

        // Every row exactly once, in key order, paging by keyset.
        const QList<DatabaseRow> paged = allPages(reader, schema);
        ASSERT_EQ(paged.size(), rowCount) << "rows missed or repeated";
        for (int position = 0; position < rowCount; ++position)
            ASSERT_EQ(paged[position].values.at(1), SQLiteValue::integer(position)) << "out of key order";

        // The rows on both sides of the page boundaries, edited by identity and read again.
        const QList<int> special{0, 499, 500, 999};
        QList<CellChange> edits;
        for (int position : special)
            edits.append(CellChange{paged[position], QStringLiteral("v"), SQLiteValue::integer(-position - 1), {}});
        DatabaseWriter writer;
        writer.unlock(path).waitForFinished();
        const QList<CellChange> undo = finishedResult(writer.apply(schema, edits));
        ASSERT_EQ(undo.size(), special.size());
        for (const CellChange& change : undo) {
            const std::optional<DatabaseRow> fresh = finishedResult(reader.row(schema, change.row.identity));
            ASSERT_TRUE(fresh) << "the edited row was not found again";
            EXPECT_EQ(fresh->identity, *change.previousIdentity);
        }
        EXPECT_EQ(hexRows(path, QStringLiteral("SELECT group_concat(v) FROM (SELECT v FROM k WHERE v < 0 ORDER BY v)")),
                  QList<QByteArray>{"-1000,-501,-500,-1"});
        finishedResult(writer.apply(schema, undo));
        EXPECT_EQ(hexRows(path, keysSql), keys) << "keys changed";
        EXPECT_EQ(hexRows(path, QStringLiteral("SELECT count(*) || '' FROM k WHERE v < 0")), QList<QByteArray>{"0"});

        // Deleted as the grid hands them over: read at their positions, guarded by every value.
        const QList<DatabaseRow> selected =
            finishedResult(reader.selectedRows(schema, BrowseRequest{}, QSet<std::int64_t>(special.cbegin(), special.cend())));
        writer.remove(schema, selected).waitForFinished();
        EXPECT_EQ(hexRows(path, QStringLiteral("SELECT count(*) || ':' || sum(v IN (0, 499, 500, 999)) FROM k")),
                  QList<QByteArray>{"1096:0"});
    }
}
