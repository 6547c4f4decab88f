/*
 * Checks the SQL built by SchemaChange from two sides. The first test compares the exact text from
 * each factory function; the second runs a chain of changes on a real SQLite database and reads
 * the resulting schema back. Names containing double quotes appear in both, so quoting is tested
 * as text and as something SQLite parses. In the second test each change depends on the schema
 * left by the ones before it, so the order of its list matters.
 */
#include "OrvikCore/Database/SchemaChange.h"

#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

// The name only labels a failure, so that a mismatch can be traced to its row.
struct SqlCase {
    const char* name;
    SchemaChange change;
    QString sql;
};

} // namespace

TEST(SchemaChange, StatementTexts) {
    // NewColumn is filled by position: name, type, the NOT NULL flag, default, the PRIMARY KEY
    // flag, then referenced table and column. The two flags are easy to swap, since both are plain
    // bools. The default is SQL text copied as it stands, so a string default brings its own
    // single quotes.
    const NewColumn id{QStringLiteral("id"), QStringLiteral("INTEGER"), false, std::nullopt, true, std::nullopt,
                       std::nullopt};
    const NewColumn name{QStringLiteral("name"), QStringLiteral("TEXT"), true, QStringLiteral("'x'"), false,
                         std::nullopt, std::nullopt};
    // Sets every field at once to fix the order of the clauses, which differs from the order of
    // the fields: PRIMARY KEY comes before NOT NULL and DEFAULT, and REFERENCES is last.
    const NewColumn full{QStringLiteral("r"), QStringLiteral("INT"), true, QStringLiteral("0"), true,
                         QStringLiteral("p\"q"), QStringLiteral("id")};
    // One half of a reference alone adds nothing; an empty type leaves the space after the name.
    const NewColumn halfReference{QStringLiteral("c"), QString(), false, std::nullopt, false, QStringLiteral("p"),
                                  std::nullopt};
    // Used in the table name, column name and index name positions in turn, so that each is shown
    // to double the inner quote: a"b becomes "a""b".
    const QString quoted = QStringLiteral("a\"b");

    // Column definitions are joined by a comma with no space. The row that adds the full column is
    // checked as text only, since SQLite does not accept a PRIMARY KEY column in ALTER TABLE ADD
    // COLUMN.
    const SqlCase cases[] = {
        {"createTable", SchemaChange::createTable(QStringLiteral("t"), {id, name}),
         QStringLiteral(R"(CREATE TABLE "t" ("id" INTEGER PRIMARY KEY,"name" TEXT NOT NULL DEFAULT 'x'))")},
        {"renameTable", SchemaChange::renameTable(quoted, QStringLiteral("n")),
         QStringLiteral(R"(ALTER TABLE "a""b" RENAME TO "n")")},
        {"addColumn", SchemaChange::addColumn(quoted, full),
         QStringLiteral(R"(ALTER TABLE "a""b" ADD COLUMN "r" INT PRIMARY KEY NOT NULL DEFAULT 0 REFERENCES "p""q"("id"))")},
        {"addColumnHalfReference", SchemaChange::addColumn(QStringLiteral("t"), halfReference),
         QStringLiteral(R"(ALTER TABLE "t" ADD COLUMN "c" )")},
        {"renameColumn", SchemaChange::renameColumn(QStringLiteral("t"), quoted, QStringLiteral("b")),
         QStringLiteral(R"(ALTER TABLE "t" RENAME COLUMN "a""b" TO "b")")},
        {"createIndex", SchemaChange::createIndex(QStringLiteral("i"), QStringLiteral("t"), quoted, false),
         QStringLiteral(R"(CREATE INDEX "i" ON "t" ("a""b"))")},
        {"createUniqueIndex", SchemaChange::createIndex(quoted, QStringLiteral("t"), QStringLiteral("c"), true),
         QStringLiteral(R"(CREATE UNIQUE INDEX "a""b" ON "t" ("c"))")},
        {"dropTable", SchemaChange::dropTable(quoted), QStringLiteral(R"(DROP TABLE "a""b")")},
        {"dropIndex", SchemaChange::dropIndex(quoted), QStringLiteral(R"(DROP INDEX "a""b")")},
    };
    for (const SqlCase& test : cases)
        EXPECT_EQ(test.change.sql(), test.sql) << test.name;
}

// The texts are real SQLite statements: a sequence of them runs and leaves the expected schema.
TEST(SchemaChange, StatementsRunOnSQLite) {
    // Declared first and therefore destroyed last, after the statement and the connection that use
    // its path.
    test::TemporaryDatabases dbs;
    auto connection = test::openWritable(dbs.path(QStringLiteral("s.sqlite")));
    const NewColumn key{QStringLiteral("id"), QStringLiteral("INTEGER"), false, std::nullopt, true, std::nullopt,
                        std::nullopt};
    // Both the column's own name and the table it refers to contain a quote, so the REFERENCES
    // clause has to be quoted correctly for the statement to run.
    const NewColumn parent{QStringLiteral("p\"id"), QStringLiteral("INTEGER"), false, std::nullopt, false,
                           QStringLiteral("p\"arent"), QStringLiteral("id")};
    // SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not null, so this
    // default is needed for the statement to run.
    const NewColumn label{QStringLiteral("label"), QStringLiteral("TEXT"), true, QStringLiteral("'none'"), false,
                          std::nullopt, std::nullopt};
    // The order is part of the test. The column is renamed before the index on its new name is
    // created, and the table is renamed after that, so SQLite has to carry the new table name into
    // an existing index. The index "gone" and the table "temporary" are created only to be dropped
    // again.
    const SchemaChange changes[] = {
        SchemaChange::createTable(QStringLiteral("p\"arent"), {key}),
        SchemaChange::createTable(QStringLiteral("child"), {key, parent}),
        SchemaChange::addColumn(QStringLiteral("child"), label),
        SchemaChange::renameColumn(QStringLiteral("child"), QStringLiteral("label"), QStringLiteral("title")),
        SchemaChange::createIndex(QStringLiteral("by\"title"), QStringLiteral("child"), QStringLiteral("title"), true),
        SchemaChange::createIndex(QStringLiteral("gone"), QStringLiteral("child"), QStringLiteral("id"), false),
        SchemaChange::dropIndex(QStringLiteral("gone")),
        SchemaChange::renameTable(QStringLiteral("child"), QStringLiteral("kid")),
        SchemaChange::createTable(QStringLiteral("temporary"), {key}),
        SchemaChange::dropTable(QStringLiteral("temporary")),
    };
    for (const SchemaChange& change : changes)
        connection->execute(change.sql());

    // Joins type, name and stored SQL into one string per object. Names starting with sqlite_,
    // which SQLite keeps for its own objects, are left out, and sorting by name gives the rows a
    // fixed order to compare.
    auto statement = connection->prepare(QByteArrayLiteral(
        "SELECT type || ':' || name || ':' || sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
    QStringList schema;
    while (statement.step())
        schema.append(statement.value(0).textValue());
    // SQLite keeps the text of the CREATE statements and edits it on later changes. The index was
    // created on "child" but now reads "kid", and the added column follows a comma and a space put
    // there by SQLite, while the comma from createTable has no space. The dropped objects must not
    // appear.
    EXPECT_EQ(schema,
              (QStringList{
                  QStringLiteral(R"(index:by"title:CREATE UNIQUE INDEX "by""title" ON "kid" ("title"))"),
                  QStringLiteral(
                      R"(table:kid:CREATE TABLE "kid" ("id" INTEGER PRIMARY KEY,"p""id" INTEGER REFERENCES "p""arent"("id"), "title" TEXT NOT NULL DEFAULT 'none'))"),
                  QStringLiteral(R"(table:p"arent:CREATE TABLE "p""arent" ("id" INTEGER PRIMARY KEY))"),
              }));
}
