/*
 * Checks how a plugin's App declaration is read, written, hashed and validated. One small App of
 * two migrations is the known good value: the validation cases each change a fresh one and compare
 * the exact sentence of the failure, an empty sentence meaning that the App was accepted. The
 * digest checks start mostly from JSON text, because member order and null exist only there. The
 * size check fills the same App up to its limit, which is measured on the JSON that toJson writes.
 */
#include "OrvikCore/Plugins/Package/PluginApp.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestSupport.h"

using namespace orvik;
using test::expectThrow;
using test::failureOf;

namespace {

PluginAppColumn column(const QString& name, const char* type = "TEXT") {
    // The three optional members stay unset. An unset member is left out of the JSON and of the
    // digest text, so a plain column is written as its name and type alone.
    return PluginAppColumn{name, QString::fromUtf8(type), std::nullopt, std::nullopt, std::nullopt};
}

// One TEXT column without a key is enough for a table that validates, so callers that just need a
// number of tables pass nothing but a name.
PluginAppTable table(const QString& name, QList<PluginAppColumn> columns = {column(QStringLiteral("id"))}) {
    return PluginAppTable{name, std::move(columns)};
}

// A valid App of two migrations: notes(id, body), then an index on body.
PluginApp notesApp() {
    PluginApp app;
    app.id = QStringLiteral("notes");
    app.title = QStringLiteral("Notes");
    app.description = QStringLiteral("Short notes");
    PluginAppColumn key = column(QStringLiteral("id"), "INTEGER");
    key.primaryKey = true;
    // An unset operations list and an empty one are different values. This migration is written
    // without an "operations" key, while the second one, which has no tables, still writes
    // "tables":[].
    app.migrations.append({1, {table(QStringLiteral("notes"), {key, column(QStringLiteral("body"))})}, std::nullopt});
    PluginMigrationOperation index;
    index.kind = QStringLiteral("createIndex");
    // The index depends on the first migration declaring this table. A case that renames the table
    // and still expects a valid App has to rename it here too.
    index.table = QStringLiteral("notes");
    index.name = QStringLiteral("byBody");
    index.columns = QStringList{QStringLiteral("body")};
    app.migrations.append({2, {}, QList<PluginMigrationOperation>{index}});
    return app;
}

// Names join prefix, version and position, as in t3x0 for the first table of version 3, so
// migrations added to one App do not declare a table twice. The x keeps version 1, position 11
// (t1x11) apart from version 11, position 1 (t11x1).
PluginAppMigration tablesOnly(std::int64_t version, qsizetype tables, const QString& prefix = QStringLiteral("t")) {
    PluginAppMigration migration{version, {}, std::nullopt};
    for (qsizetype i = 0; i < tables; ++i)
        migration.tables.append(table(prefix + QString::number(version) + u'x' + QString::number(i)));
    return migration;
}

// Sentences are compared whole, so new wording in validate() has to be repeated here. This one
// covers id, title, description, the versions, the totals of migrations and tables, and the JSON
// size.
const QString metadata = QStringLiteral("Invalid app metadata or ordered migration versions.");
const QString definitions = QStringLiteral("Each migration needs 1–8 table definitions or schema operations.");
const QString tableRule = QStringLiteral("Invalid app table or column definition.");

} // namespace

TEST(PluginAppTest, DigestHashesTheSortedCompactTextOfOneMigration) {
    // Texts and digests worked out by hand (sha256sum of the text).
    PluginAppColumn key = column(QStringLiteral("id"), "INTEGER");
    key.primaryKey = true;
    const PluginAppMigration first{1, {table(QStringLiteral("notes"), {key})}, std::nullopt};
    // The column's required and defaultValue and the migration's operations are unset, and they
    // leave no trace in the text.
    EXPECT_EQ(PluginApp::digestText(first),
              R"({"tables":[{"columns":[{"name":"id","primaryKey":true,"type":"INTEGER"}],"name":"notes"}],"version":1})");
    // The digest is lower-case hex over exactly the text above, so a single added space or a final
    // line break would give another value.
    EXPECT_EQ(PluginApp::digest(first), QStringLiteral("45372385aedc601f5ed7f7cb980b927194a9bcca92547e5a5da68c6cec3bad32"));

    // Members of every level sorted whatever order the plugin wrote; "/" escaped, other text as
    // UTF-8.
    const PluginApp app = PluginApp::fromJson(QByteArrayView(R"({"migrations":[{"version":2,"operations":[
        {"table":"notes","kind":"addColumn","column":{"type":"TEXT","required":false,"name":"note",
            "defaultValue":{"value":"a/é","type":"text"}}},
        {"unique":true,"name":"byNote","columns":["note","id"],"table":"notes","kind":"createIndex"}],
        "tables":[]}],"id":"x","title":"x","description":""})"));
    // Reading does not validate: the lone migration has version 2 and changes a table that the App
    // does not declare, yet it is read.
    ASSERT_EQ(app.migrations.size(), 1);
    // Sorting applies to member names, not to arrays. The index columns stay note, id and the two
    // operations keep their order, because both orders carry meaning.
    EXPECT_EQ(PluginApp::digestText(app.migrations.front()),
              QByteArray(R"({"operations":[{"column":{"defaultValue":{"type":"text","value":"a\/é"},"name":"note",)"
                         R"("required":false,"type":"TEXT"},"kind":"addColumn","table":"notes"},{"columns":["note",)"
                         R"("id"],"kind":"createIndex","name":"byNote","table":"notes","unique":true}],"tables":[],)"
                         R"("version":2})"));
    EXPECT_EQ(PluginApp::digest(app.migrations.front()),
              QStringLiteral("e562110f6cf45b3ff0f5257971bb4aab871cbe2acec08ecfc3e510772f31fdd5"));

    // Null reads as absent; false and an empty list are values of their own.
    const auto digestOf = [](const char* migration) {
        // The text goes through the reader because null exists in the text alone; there both null
        // and a missing key become an unset member.
        return PluginApp::digest(PluginAppMigration::fromJson(JsonReader::parse(QByteArrayView(migration))));
    };
    const QString plain = digestOf(R"({"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT"}]}]})");
    EXPECT_EQ(digestOf(R"({"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT","required":null}]}]})"),
              plain);
    // Spelling out false puts "required":false into the hashed text, so the digest differs from
    // that of a column which leaves the key out.
    EXPECT_NE(digestOf(R"({"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT","required":false}]}]})"),
              plain);
    EXPECT_NE(digestOf(R"({"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT"}]}],"operations":[]})"),
              plain);
    EXPECT_EQ(digestOf(R"({"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT"}]}],"operations":null})"),
              plain);
}

// Pins the written text as well as the round trip. Unlike the digest text, toJson keeps a
// declaration order: id, title, description, migrations, and in a column name, type, then the
// optional members that are set.
TEST(PluginAppTest, ReadsAndWritesTheDeclaration) {
    PluginApp app = notesApp();
    app.migrations[0].tables[0].columns[1].required = false;
    app.migrations[0].tables[0].columns[1].defaultValue = PluginSQLValue{QStringLiteral("text"), QByteArray("n/a")};
    const QByteArray json = app.toJson();
    EXPECT_EQ(json, R"({"id":"notes","title":"Notes","description":"Short notes","migrations":[{"version":1,"tables":)"
                    R"([{"name":"notes","columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"body",)"
                    R"("type":"TEXT","required":false,"defaultValue":{"type":"text","value":"n\/a"}}]}]},{"version":2,)"
                    R"("tables":[],"operations":[{"kind":"createIndex","table":"notes","name":"byBody","columns":)"
                    R"(["body"]}]}]})");
    EXPECT_EQ(PluginApp::fromJson(json), app);
    EXPECT_EQ(app.latestVersion(), 2);
    // The installed id joins plugin id and App id with a slash, so Apps of the same name from two
    // plugins stay apart.
    EXPECT_EQ((InstalledApp{QStringLiteral("com.example.notes"), QStringLiteral("Notes"), app}.id()),
              QStringLiteral("com.example.notes/notes"));

    // The texts are valid JSON of the wrong shape: a missing tables, description or columns, a
    // version that is not whole, an empty operation, a number among column names, a string for
    // required. They fail in the reader with JsonError, without validate() being called.
    for (const char* text : {
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1}]})",
             R"({"id":"a","title":"A","migrations":[]})",
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1.5,"tables":[]}]})",
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1,"tables":[{"name":"t"}]}]})",
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1,"tables":[],"operations":[{}]}]})",
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1,"tables":[],"operations":[{"kind":"dropIndex","columns":[1]}]}]})",
             R"({"id":"a","title":"A","description":"","migrations":[{"version":1,"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT","required":"yes"}]}]}]})",
         })
        expectThrow<JsonError>([&] { PluginApp::fromJson(QByteArrayView(text)); });
}

TEST(PluginAppTest, ValidationStopsAtTheFirstBrokenRule) {
    const QString longDescription(1024, u'd');
    // One more letter makes 161 bytes in just 55 characters and is refused, so the limit counts
    // UTF-8 bytes and not characters.
    const QString title160 = QString(53, QChar(0x20AC)) + u'a'; // 53 three-byte characters and one byte
    // 1 + 63 = 64 characters, the longest table name accepted. It also shows that a capital may
    // begin a name and that underscores may follow, though not lead.
    const QString table64 = u'T' + QString(63, u'_');
    const struct {
        const char* name;
        std::function<void(PluginApp&)> change;
        QString failure;
    } cases[] = {
        {"valid", [](PluginApp&) {}, {}},
        {"80-character id", [](PluginApp& app) { app.id = u'a' + QString(79, u'-'); }, {}},
        {"81-character id", [](PluginApp& app) { app.id = u'a' + QString(80, u'b'); }, metadata},
        {"capital in id", [](PluginApp& app) { app.id = QStringLiteral("Notes"); }, metadata},
        {"id begins with a digit", [](PluginApp& app) { app.id = QStringLiteral("1notes"); }, metadata},
        {"id begins with a hyphen", [](PluginApp& app) { app.id = QStringLiteral("-notes"); }, metadata},
        {"id with a final line break", [](PluginApp& app) { app.id = QStringLiteral("notes\n"); }, metadata},
        {"title of spaces", [](PluginApp& app) { app.title = QStringLiteral(" \n\t "); }, metadata},
        {"title of 160 bytes", [&](PluginApp& app) { app.title = title160; }, {}},
        {"title of 161 bytes", [&](PluginApp& app) { app.title = title160 + u'a'; }, metadata},
        {"description of 1024 bytes", [&](PluginApp& app) { app.description = longDescription; }, {}},
        {"description of 1025 bytes", [&](PluginApp& app) { app.description = longDescription + u'd'; }, metadata},
        {"no migrations", [](PluginApp& app) { app.migrations.clear(); }, metadata},
        {"16 migrations",
         [](PluginApp& app) {
             // The sample App brings versions 1 and 2, so 3 to 16 add 14 migrations for a total of
             // 16. The numbers must go on without a gap, or the case would fail for its versions.
             for (std::int64_t version = 3; version <= 16; ++version)
                 app.migrations.append(tablesOnly(version, 1));
         },
         {}},
        {"17 migrations",
         [](PluginApp& app) {
             for (std::int64_t version = 3; version <= 17; ++version)
                 app.migrations.append(tablesOnly(version, 1));
         },
         metadata},
        {"versions 1 then 3", [](PluginApp& app) { app.migrations[1].version = 3; }, metadata},
        {"versions 2 then 1",
         [](PluginApp& app) {
             app.migrations[0].version = 2;
             app.migrations[1].version = 1;
         },
         metadata},
        {"32 tables",
         [](PluginApp& app) {
             // The total over the whole App counts: 1 table from the sample, 3 × 8 from versions 3
             // to 5 and 7 from version 6 make 32.
             for (std::int64_t version = 3; version <= 6; ++version)
                 app.migrations.append(tablesOnly(version, version == 6 ? 7 : 8));
         },
         {}},
        {"33 tables",
         [](PluginApp& app) {
             // 1 + 4 × 8 = 33 tables. No single migration exceeds its own limit of 8, so it is the
             // total that is refused.
             for (std::int64_t version = 3; version <= 6; ++version)
                 app.migrations.append(tablesOnly(version, 8));
         },
         metadata},
        {"migration without tables or operations", [](PluginApp& app) { app.migrations.append({3, {}, std::nullopt}); },
         definitions},
        {"migration with an empty operation list",
         [](PluginApp& app) { app.migrations.append({3, {}, QList<PluginMigrationOperation>{}}); }, definitions},
        {"migration of 8 tables", [](PluginApp& app) { app.migrations.append(tablesOnly(3, 8)); }, {}},
        {"migration of 9 definitions",
         [](PluginApp& app) {
             // Tables and operations share one limit: 8 tables and 1 operation make 9 definitions,
             // although the same 8 tables alone are accepted.
             PluginAppMigration migration = tablesOnly(3, 8);
             PluginMigrationOperation drop;
             drop.kind = QStringLiteral("dropIndex");
             drop.name = QStringLiteral("byBody");
             migration.operations = QList<PluginMigrationOperation>{drop};
             app.migrations.append(migration);
         },
         definitions},
        {"column rule", [](PluginApp& app) { app.migrations[0].tables[0].columns[1].type = QStringLiteral("text"); },
         QStringLiteral("Invalid migration column.")},
        {"names differing in case",
         [](PluginApp& app) { app.migrations[0].tables[0].columns[1].name = QStringLiteral("ID"); }, tableRule},
        {"two keys", [](PluginApp& app) { app.migrations[0].tables[0].columns[1].primaryKey = true; }, tableRule},
        {"two columns not keys",
         [](PluginApp& app) {
             // An explicit false does not count as a key, and a table without a primary key is
             // accepted.
             app.migrations[0].tables[0].columns[0].primaryKey = false;
             app.migrations[0].tables[0].columns[1].primaryKey = false;
         },
         {}},
        {"table named sqlite_", [](PluginApp& app) { app.migrations[0].tables[0].name = QStringLiteral("SQLite_notes"); },
         tableRule},
        {"table name with a leading underscore",
         [](PluginApp& app) { app.migrations[0].tables[0].name = QStringLiteral("_notes"); }, tableRule},
        {"table name of 64 characters",
         [&](PluginApp& app) {
             // The index operation has to follow the new name, or the App would fail as changing
             // an undeclared table. The 65-character case leaves it behind and still gets the
             // table sentence, so names are checked before operations are replayed.
             app.migrations[0].tables[0].name = table64;
             app.migrations[1].operations->front().table = table64;
         },
         {}},
        {"table name of 65 characters", [&](PluginApp& app) { app.migrations[0].tables[0].name = table64 + u'x'; },
         tableRule},
        {"table without columns", [](PluginApp& app) { app.migrations[0].tables[0].columns.clear(); }, tableRule},
        {"table of 33 columns",
         [](PluginApp& app) {
             // The sample table has 2 columns, and 31 more make 33.
             for (int i = 0; i < 31; ++i)
                 app.migrations[0].tables[0].columns.append(column(u'c' + QString::number(i)));
         },
         tableRule},
        {"replay",
         [](PluginApp& app) { app.migrations[1].operations->front().table = QStringLiteral("other"); },
         QStringLiteral("Migration can only change a declared app table.")},
        {"metadata before definitions",
         [](PluginApp& app) {
             // Two rules are broken at once, a capital id and an empty migration. The metadata
             // sentence must win, which fixes the order of the checks.
             app.id = QStringLiteral("X");
             app.migrations.append({3, {}, std::nullopt});
         },
         metadata},
    };
    for (const auto& c : cases) {
        PluginApp app = notesApp();
        c.change(app);
        EXPECT_EQ(failureOf([&] { app.validate(); }), c.failure) << c.name;
    }
}

TEST(PluginAppTest, CompactJsonOfAtMost32KiB) {
    // Text defaults fill the App to exactly 32,768 bytes of compact JSON; one byte more is refused.
    PluginApp app = notesApp();
    QList<PluginAppColumn>& columns = app.migrations[0].tables[0].columns;
    // Nine defaults of 3,500 bytes give 31,500 bytes and leave 1,268 for names, punctuation and
    // the rest of the App. The table ends up with 11 columns, so the column limit is not what
    // refuses it.
    for (int i = 0; i < 9; ++i) {
        PluginAppColumn filled = column(u'f' + QString::number(i));
        filled.defaultValue = PluginSQLValue{QStringLiteral("text"), QByteArray(3500, 'x')};
        columns.append(filled);
    }
    // Measuring the gap keeps the test working when the sample App changes a little. The two
    // bounds below make sure that something is left to fill and that the last default stays under
    // 4,000 bytes.
    const qsizetype missing = 32768 - app.toJson().size();
    ASSERT_GT(missing, 0);
    ASSERT_LT(missing, 500);
    // An x takes one byte in the JSON, so the size grows by exactly the measured gap.
    columns.last().defaultValue->value->append(QByteArray(missing, 'x'));
    ASSERT_EQ(app.toJson().size(), 32768);
    EXPECT_EQ(failureOf([&] { app.validate(); }), QString());
    // A "/" is written as two bytes.
    columns.last().defaultValue->value->back() = '/';
    // The value is as long as before, but the JSON is now 32,769 bytes. The limit therefore
    // applies to the escaped text, not to the length of the values.
    EXPECT_EQ(failureOf([&] { app.validate(); }), metadata);
}
