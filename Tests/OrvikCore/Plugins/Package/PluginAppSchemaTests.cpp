/*
 * Tests how a plugin app's migrations are read from JSON, validated, written as SQL and replayed
 * into a list of tables. Single operations and columns are checked first, since they can be judged
 * without knowing the schema. The replay tests then build whole apps with appOf() and ask for
 * schema(), which applies the migrations in version order and refuses an operation that does not
 * fit the tables and indexes existing at that point. The last test covers the limits on columns
 * and on declared objects. Expected failures are compared by their full message, so changing a
 * message means changing the tables here.
 */
#include "OrvikCore/Plugins/Package/PluginApp.h"
#include "OrvikCore/Plugins/Package/PluginAppSchema.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

using namespace orvik;
using test::failureOf;

namespace {

// Only parses; the caller has to run validate() before relying on the operation's SQL.
PluginMigrationOperation operation(const char* json) {
    return PluginMigrationOperation::fromJson(QByteArrayView(json));
}

PluginAppColumn columnOf(const char* json) { return PluginAppColumn::fromJson(JsonReader::parse(QByteArrayView(json))); }

// An App read from the JSON array of its migrations.
PluginApp appOf(const char* migrations) {
    // The migrations are pasted in as raw JSON, so they must be a complete array, brackets
    // included.
    return PluginApp::fromJson(QByteArray(R"({"id":"a","title":"A","description":"","migrations":)") + migrations + '}');
}

// Writes a table as name(column,column), for example Items(id,title). The order of tables and
// columns is kept, so comparing the result also checks ordering.
QStringList namesOf(const QList<PluginAppTable>& tables) {
    QStringList names;
    for (const PluginAppTable& table : tables) {
        QStringList columns;
        for (const PluginAppColumn& column : table.columns)
            columns.append(column.name);
        names.append(table.name + u'(' + columns.join(u',') + u')');
    }
    return names;
}

const QString fields = QStringLiteral("Invalid migration operation fields or identifiers.");
// One message serves two refusals: a primary key in an added column, and a required added column
// without a default. SQLite itself refuses both in ALTER TABLE ADD COLUMN.
const QString added = QStringLiteral(
    "Added columns cannot be primary keys; required columns need a non-NULL literal default.");
const QString indexColumns = QStringLiteral("Invalid index columns.");
const QString badColumn = QStringLiteral("Invalid migration column.");
const QString badDefault = QStringLiteral("Default must be a bounded typed literal matching its column.");

} // namespace

// Parsing and validation are separate steps here: an operation with missing, surplus or badly
// formed members can still be read, and validate() is what refuses it.
TEST(PluginAppSchemaTest, OperationsTakeExactlyTheirKindsMembers) {
    // One letter plus 63 more gives 64 characters, the longest accepted identifier; the row that
    // appends another "a" reaches 65 and is refused.
    const QByteArray name64 = "N" + QByteArray(63, 'a');
    // Kinds and column types are case-sensitive, so DropIndex and text are refused. The reserved
    // prefix sqlite_ is matched without regard to case and includes the underscore, so SQLITE_stat
    // fails but Sqlitex passes. Index columns number one to eight and may not repeat in another
    // case, as Title and title do. For a required column, a null default is refused as a bad
    // default, while an empty text value counts as a real one.
    const struct {
        QByteArray json;
        QString failure;
    } cases[] = {
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"TEXT"}})", {}},
        {R"({"kind":"renameColumn","table":"t","from":"a","name":"b"})", {}},
        {R"({"kind":"dropColumn","table":"t","name":"c"})", {}},
        {R"({"kind":"renameTable","table":"t","name":"u"})", {}},
        {R"({"kind":"dropTable","table":"t"})", {}},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a"]})", {}},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a"],"unique":false})", {}},
        {R"({"kind":"dropIndex","name":"i"})", {}},
        {R"({"kind":"DropIndex","name":"i"})", QStringLiteral("Unsupported migration operation.")},
        {R"({"kind":"dropTable","table":"t","unique":false})", fields},
        {R"({"kind":"dropIndex","name":"i","table":"t"})", fields},
        {R"({"kind":"renameColumn","table":"t","name":"b"})", fields},
        {R"({"kind":"createIndex","table":"t","name":"i"})", fields},
        {R"({"kind":"dropTable","table":"SQLITE_stat"})", fields},
        {R"({"kind":"dropTable","table":"sqlite_x"})", fields},
        {R"({"kind":"dropTable","table":"Sqlitex"})", {}},
        {R"({"kind":"dropTable","table":")" + name64 + R"("})", {}},
        {R"({"kind":"dropTable","table":")" + name64 + R"(a"})", fields},
        {R"({"kind":"renameColumn","table":"t","from":"a b","name":"b"})", fields},
        {R"({"kind":"dropTable","table":"t\n"})", fields},
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"text"}})", badColumn},
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"TEXT","primaryKey":true}})", added},
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"TEXT","required":true}})", added},
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"TEXT","required":true,"defaultValue":{"type":"null"}}})",
         badDefault},
        {R"({"kind":"addColumn","table":"t","column":{"name":"c","type":"TEXT","required":true,"defaultValue":{"type":"text","value":""}}})",
         {}},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":[]})", indexColumns},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["Title","title"]})", indexColumns},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a","b","c","d","e","f","g","h"]})", {}},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a","b","c","d","e","f","g","h","i"]})", indexColumns},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["sqlite_a"]})", indexColumns},
    };
    for (const auto& c : cases) {
        // Parsed outside failureOf, so the refusal compared below can only come from validate().
        const PluginMigrationOperation parsed = PluginMigrationOperation::fromJson(c.json);
        EXPECT_EQ(failureOf([&] { parsed.validate(); }), c.failure) << c.json.constData();
        // summary() must stay usable for a refused operation: it then gives a fixed text instead
        // of SQL built from unchecked names.
        EXPECT_EQ(parsed.summary(), c.failure.isEmpty() ? parsed.sql() : QStringLiteral("Invalid schema operation"))
            << c.json.constData();
        // The round trip is checked for refused operations too, so toJson() has to keep wrong or
        // surplus members instead of tidying them away.
        EXPECT_EQ(PluginMigrationOperation::fromJson(parsed.toJson()), parsed);
    }
}

TEST(PluginAppSchemaTest, ColumnDefaultsAreBoundedLiteralsOfTheColumnsType) {
    // The bound applies to the default's whole JSON object, not just its text. The empty wrapper
    // takes 26 bytes, leaving 4096 - 26 = 4070 for the fill; the row with one more x comes to 4097
    // and is refused.
    const QByteArray fill(4096 - QByteArray(R"({"type":"text","value":""})").size(), 'x');
    // A default's type must match the column exactly, so an integer literal does not fit a REAL
    // column, though a null fits if it carries no value. Text with a NUL character is refused. The
    // last three rows fail with the typed parameter message instead, because the value cannot be
    // read as its own type: 1.5 is no integer, 1e999 exceeds the range of a double, and AP8 lacks
    // its base64 padding.
    const struct {
        QByteArray json;
        QString failure;
    } cases[] = {
        {R"({"name":"c","type":"INTEGER"})", {}},
        {R"({"name":"c","type":"integer"})", badColumn},
        {R"({"name":"c","type":"NUMERIC"})", badColumn},
        {R"({"name":"1c","type":"TEXT"})", badColumn},
        {R"({"name":"c","type":"REAL","defaultValue":{"type":"integer","value":"1"}})", badDefault},
        {R"({"name":"c","type":"REAL","defaultValue":{"type":"null","value":"1"}})", badDefault},
        {R"({"name":"c","type":"REAL","defaultValue":{"type":"null"}})", {}},
        {R"({"name":"c","type":"TEXT","defaultValue":{"type":"textBytes","value":"YQ=="}})", badDefault},
        {R"({"name":"c","type":"TEXT","defaultValue":{"type":"text","value":"a\u0000b"}})", badDefault},
        {R"({"name":"c","type":"TEXT","defaultValue":{"type":"text","value":")" + fill + R"("}})", {}},
        {R"({"name":"c","type":"TEXT","defaultValue":{"type":"text","value":")" + fill + R"(x"}})", badDefault},
        {R"({"name":"c","type":"INTEGER","defaultValue":{"type":"integer","value":"1.5"}})",
         QStringLiteral("Invalid typed query parameter.")},
        {R"({"name":"c","type":"REAL","defaultValue":{"type":"real","value":"1e999"}})",
         QStringLiteral("Invalid typed query parameter.")},
        {R"({"name":"c","type":"BLOB","defaultValue":{"type":"blob","value":"AP8"}})",
         QStringLiteral("Invalid typed query parameter.")},
    };
    // Reading the column happens inside failureOf along with validate(), so a refusal from either
    // step is accepted as the expected one.
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { columnOf(c.json.constData()).validate(); }), c.failure) << c.json.constData();
}

TEST(PluginAppSchemaTest, OperationsWriteOneQuotedStatement) {
    // Defaults are written from the parsed value, not copied from the input: -0042 becomes -42 and
    // 1.50 becomes 1.5. A REAL keeps a decimal point, so -2 becomes -2.0. Quotes in text are
    // doubled, and the base64 AP8= decodes to the bytes 00 and FF, written as X'00ff'. Identifiers
    // are put in double quotes and keep their case.
    const struct {
        const char* json;
        const char* sql;
    } cases[] = {
        {R"({"kind":"addColumn","table":"t","column":{"name":"n","type":"INTEGER","defaultValue":{"type":"integer","value":"-0042"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "n" INTEGER DEFAULT -42)"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"s","type":"TEXT","required":true,"defaultValue":{"type":"text","value":"it's"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "s" TEXT NOT NULL DEFAULT 'it''s')"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"b","type":"BLOB","defaultValue":{"type":"blob","value":"AP8="}}})",
         R"(ALTER TABLE "t" ADD COLUMN "b" BLOB DEFAULT X'00ff')"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"r","type":"REAL","defaultValue":{"type":"real","value":"1.50"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "r" REAL DEFAULT 1.5)"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"r","type":"REAL","defaultValue":{"type":"real","value":"0.1"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "r" REAL DEFAULT 0.1)"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"r","type":"REAL","defaultValue":{"type":"real","value":"-2"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "r" REAL DEFAULT -2.0)"},
        {R"({"kind":"addColumn","table":"t","column":{"name":"r","type":"REAL","defaultValue":{"type":"null"}}})",
         R"(ALTER TABLE "t" ADD COLUMN "r" REAL DEFAULT NULL)"},
        {R"({"kind":"renameColumn","table":"t","from":"a","name":"b"})", R"(ALTER TABLE "t" RENAME COLUMN "a" TO "b")"},
        {R"({"kind":"dropColumn","table":"t","name":"c"})", R"(ALTER TABLE "t" DROP COLUMN "c")"},
        {R"({"kind":"renameTable","table":"t","name":"u"})", R"(ALTER TABLE "t" RENAME TO "u")"},
        {R"({"kind":"dropTable","table":"t"})", R"(DROP TABLE "t")"},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a","B"],"unique":true})",
         R"(CREATE UNIQUE INDEX "i" ON "t" ("a","B"))"},
        {R"({"kind":"createIndex","table":"t","name":"i","columns":["a"]})", R"(CREATE INDEX "i" ON "t" ("a"))"},
        {R"({"kind":"dropIndex","name":"i"})", R"(DROP INDEX "i")"},
    };
    for (const auto& c : cases) {
        const PluginMigrationOperation parsed = operation(c.json);
        // Stops the test at an invalid operation, since comparing SQL from one would only add
        // misleading failures.
        ASSERT_EQ(failureOf([&] { parsed.validate(); }), QString()) << c.json;
        EXPECT_EQ(parsed.sql(), QString::fromUtf8(c.sql));
        EXPECT_EQ(parsed.summary(), QString::fromUtf8(c.sql));
    }
}

TEST(PluginAppSchemaTest, ReplaysTheDeclaredTablesVersionByVersion) {
    // Operations find names without regard to case: items, things and BYTITLE refer to Items,
    // Things and byTitle. Their order matters too. In version 3, byTitle can be created on b only
    // after Things and its index are gone, and column y is dropped only after the index covering
    // it.
    const PluginApp app = appOf(R"([
        {"version":1,"tables":[
            {"name":"b","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"x","type":"TEXT"}]},
            {"name":"Items","columns":[{"name":"id","type":"INTEGER"},{"name":"title","type":"TEXT"}]}]},
        {"version":2,"tables":[],"operations":[
            {"kind":"createIndex","table":"items","name":"byTitle","columns":["Title"]},
            {"kind":"renameTable","table":"Items","name":"Things"},
            {"kind":"renameColumn","table":"things","from":"title","name":"label"},
            {"kind":"addColumn","table":"b","column":{"name":"y","type":"REAL"}}]},
        {"version":3,"tables":[{"name":"A","columns":[{"name":"z","type":"BLOB"}]}],"operations":[
            {"kind":"dropTable","table":"Things"},
            {"kind":"createIndex","table":"b","name":"byTitle","columns":["y"]},
            {"kind":"dropIndex","name":"BYTITLE"},
            {"kind":"dropColumn","table":"b","name":"y"}]}])");
    EXPECT_EQ(failureOf([&] { app.validate(); }), QString());
    // Version 0 is the state before the first migration, so it is valid and has no tables.
    EXPECT_TRUE(app.schema(0).isEmpty());
    // Tables come back sorted by name, not in declared order, and the sort is case-sensitive:
    // Items precedes b although b was declared first and would also lead if case were ignored.
    EXPECT_EQ(namesOf(app.schema(1)), (QStringList{QStringLiteral("Items(id,title)"), QStringLiteral("b(id,x)")}));
    EXPECT_EQ(namesOf(app.schema(2)), (QStringList{QStringLiteral("Things(id,label)"), QStringLiteral("b(id,x,y)")}));
    // Dropping Things dropped its index, so its name is free again.
    EXPECT_EQ(namesOf(app.schema()), (QStringList{QStringLiteral("A(z)"), QStringLiteral("b(id,x)")}));
    // Without an argument, schema() replays up to the latest version, here 3.
    EXPECT_EQ(app.schema(3), app.schema());
    // Valid versions run from 0 to 3, so -1 and 4 are the nearest values outside on either side.
    for (const std::int64_t version : {std::int64_t(-1), std::int64_t(4)})
        EXPECT_EQ(failureOf([&] { app.schema(version); }), QStringLiteral("Invalid schema version."));
}

// Version 1 creates its index on a table declared in that same version, so a migration's tables
// must be in place before its operations run.
TEST(PluginAppSchemaTest, ReplayRefusesOperationsThatDoNotFitTheTablesBeforeThem) {
    // Version 1 declares t(id key, a, b) with index i on a; each row adds one migration.
    const char* base = R"({"version":1,"tables":[{"name":"t","columns":[{"name":"id","type":"INTEGER","primaryKey":true},)"
                       R"({"name":"a","type":"TEXT"},{"name":"b","type":"TEXT"}]},{"name":"one","columns":[{"name":"c","type":"TEXT"}]}],)"
                       R"("operations":[{"kind":"createIndex","table":"t","name":"i","columns":["a"]}]})";
    const struct {
        const char* migration;
        const char* failure;
    } cases[] = {
        {R"({"version":2,"tables":[{"name":"T","columns":[{"name":"c","type":"TEXT"}]}]})",
         "Migration repeats an existing object name."},
        {R"({"version":2,"tables":[{"name":"I","columns":[{"name":"c","type":"TEXT"}]}]})",
         "Migration repeats an existing object name."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropIndex","name":"j"}]})",
         "Migration can only drop a declared app index."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropTable","table":"u"}]})",
         "Migration can only change a declared app table."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"createIndex","table":"t","name":"T","columns":["a"]}]})",
         "Index has duplicate name or missing columns."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"createIndex","table":"t","name":"j","columns":["z"]}]})",
         "Index has duplicate name or missing columns."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameTable","table":"t","name":"T"}]})", "Rename target exists."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameTable","table":"t","name":"i"}]})", "Rename target exists."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"addColumn","table":"t","column":{"name":"A","type":"TEXT"}}]})",
         "Column already exists or column limit reached."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropColumn","table":"t","name":"z"}]})", "Column does not exist."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameColumn","table":"t","from":"z","name":"y"}]})",
         "Column does not exist."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropColumn","table":"t","name":"A"}]})",
         "Cannot drop a key or indexed column. Drop the app index first."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropColumn","table":"t","name":"id"}]})",
         "Cannot drop a key or indexed column. Drop the app index first."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropColumn","table":"one","name":"c"}]})",
         "Cannot drop a key or indexed column. Drop the app index first."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropIndex","name":"i"},{"kind":"dropColumn","table":"t","name":"a"}]})",
         ""},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameColumn","table":"t","from":"a","name":"B"}]})",
         "Column rename target exists."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameColumn","table":"t","from":"a","name":"A"}]})",
         "Column rename target exists."},
        // A renamed indexed column is still indexed under its new name.
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameColumn","table":"t","from":"a","name":"c"},)"
         R"({"kind":"dropColumn","table":"t","name":"c"}]})",
         "Cannot drop a key or indexed column. Drop the app index first."},
        // Dropping a table dropped its index.
        {R"({"version":2,"tables":[],"operations":[{"kind":"dropTable","table":"t"},{"kind":"dropIndex","name":"i"}]})",
         "Migration can only drop a declared app index."},
        {R"({"version":2,"tables":[],"operations":[{"kind":"renameTable","table":"t","name":"u"},)"
         R"({"kind":"dropColumn","table":"u","name":"a"}]})",
         "Cannot drop a key or indexed column. Drop the app index first."},
    };
    for (const auto& c : cases) {
        // The row's migration is placed behind the base as version 2, so each case starts from a
        // fresh app and no row affects another.
        const PluginApp app = appOf((QByteArray("[") + base + ',' + c.migration + ']').constData());
        // Calls schema() without validate() first, which shows that the replay refuses these
        // operations by itself.
        EXPECT_EQ(failureOf([&] { app.schema(); }), QString::fromUtf8(c.failure)) << c.migration;
    }
}

TEST(PluginAppSchemaTest, TablesStayWithin32ColumnsAndTheSchemaWithin90Objects) {
    // Builds a table with columns c0, c1 and so on, then a second migration that adds one column
    // called n. The limit is therefore met while replaying the operation, not when the table is
    // declared.
    const auto withColumns = [](int columns) {
        QByteArray list;
        for (int i = 0; i < columns; ++i)
            list += (i ? "," : "") + QByteArray(R"({"name":"c)") + QByteArray::number(i) + R"(","type":"TEXT"})";
        return R"([{"version":1,"tables":[{"name":"t","columns":[)" + list +
               R"(]}]},{"version":2,"tables":[],"operations":[{"kind":"addColumn","table":"t","column":{"name":"n","type":"TEXT"}}]}])";
    };
    // 31 declared columns plus the added one make 32, exactly the limit; the next case starts at
    // 32 and would reach 33.
    EXPECT_EQ(failureOf([&] { appOf(withColumns(31).constData()).validate(); }), QString());
    EXPECT_EQ(failureOf([&] { appOf(withColumns(32).constData()).validate(); }),
              QStringLiteral("Column already exists or column limit reached."));

    // 2 tables, each migration after the first adds 8 indexes: 2 + 11 * 8 = 90, then 98.
    const auto withIndexes = [](int migrations) {
        // Both tables count toward the limit, though only t receives indexes.
        QByteArray list = R"([{"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT"}]},)"
                          R"({"name":"u","columns":[{"name":"a","type":"TEXT"}]}]})";
        // Starts at 2 because version 1 only declares the tables, so 12 migrations give 11 rounds
        // of indexes.
        for (int version = 2; version <= migrations; ++version) {
            list += R"(,{"version":)" + QByteArray::number(version) + R"(,"tables":[],"operations":[)";
            // Names combine version and position, such as i2x0 and i2x7, so no index is refused as
            // a duplicate before the object limit is reached. All of them cover the same column,
            // which is allowed.
            for (int i = 0; i < 8; ++i)
                list += (i ? "," : "") + QByteArray(R"({"kind":"createIndex","table":"t","name":"i)") +
                        QByteArray::number(version) + "x" + QByteArray::number(i) + R"(","columns":["a"]})";
            list += "]}";
        }
        return list + ']';
    };
    EXPECT_EQ(failureOf([&] { appOf(withIndexes(12).constData()).validate(); }), QString());
    // The thirteenth migration adds a twelfth round, 2 + 12 * 8 = 98, while the case above ends
    // exactly on 90 and passes.
    EXPECT_EQ(failureOf([&] { appOf(withIndexes(13).constData()).validate(); }),
              QStringLiteral("App schema exceeds 90 declared objects."));
}
