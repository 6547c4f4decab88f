/*
 * GoogleTest cases that drive a plugin's record form from loading rows, through preparing one
 * insert, update or delete, to committing it, against SQLite files on disk. A fixture registers
 * the plugin and its form. Each later step names the earlier one by id: a change refers to a load,
 * and a commit refers to a plan. The tests compare failure messages, generated SQL, bound
 * parameters, events and the reads, drafts and leases the manager still holds. Rows have to be
 * loaded again after the file changes, because a change prepared from an older read is refused.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"

#include <gtest/gtest.h>

#include <memory>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.forms");
const QString revoked = QStringLiteral("Plugin access was revoked.");
const QString closed = QStringLiteral("The database session is closed or replaced.");
// Stands for success where a failure message is compared, so accepted and refused cases fit in one
// table. It has to equal the text failureOf gives for a future that did not fail.
const QString noFailure = QStringLiteral("(no failure)");

constexpr const char* notesTable = "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT);";

// The id doubles as label and as column name: the ids title and body reappear as quoted columns in
// the generated SQL.
PluginInspectorField textField(const char* id) {
    PluginInspectorField field;
    field.id = QString::fromUtf8(id);
    field.type = QStringLiteral("text");
    field.label = field.id;
    field.initialValue = PluginInspectorValue::text({});
    return field;
}

// Values are a type tag plus bytes, so the number 1 is the bytes "1" tagged integer. null()
// carries no bytes at all, which keeps it distinct from an empty text.
PluginSQLValue integer(const char* value) { return {QStringLiteral("integer"), QByteArray(value)}; }
PluginSQLValue text(const char* value) { return {QStringLiteral("text"), QByteArray(value)}; }
PluginSQLValue null() { return {QStringLiteral("null"), std::nullopt}; }

// Leaving out the body gives an empty text, not NULL. NULL is requested separately, through the
// set of field names passed to change.
PluginInspectorValues noteValues(const char* title, const char* body = "") {
    return {{QStringLiteral("title"), PluginInspectorValue::text(QString::fromUtf8(title))},
            {QStringLiteral("body"), PluginInspectorValue::text(QString::fromUtf8(body))}};
}

// An enabled plugin whose workspace "desk" declares the form "notes" (fields title and body of
// table notes), over a database the test writes.
struct RecordForms : ManagerRoots {
    TemporaryDatabases databases;
    QString path;
    std::shared_ptr<PluginDatabase> database;
    // Must stay declared before snapshots, whose initializer calls storeParent.filePath. Members
    // are destroyed in reverse order, so the fixture also drops its reference to the service
    // before the directory is removed.
    QTemporaryDir storeParent;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(storeParent.filePath(QStringLiteral("store")));

    // The two default rows differ on purpose: row 1 has a NULL body and row 2 a text body, so
    // guards on both kinds of value can be checked.
    explicit RecordForms(const char* script = "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT);"
                                              "INSERT INTO notes VALUES (1, 'first', NULL), (2, 'second', 'text');") {
        addPackage(user(), plugin,
                   {QStringLiteral("database.read"), QStringLiteral("schema.read"), QStringLiteral("database.write")});
        discover();
        enable(plugin);
        // The form id and the table name are both notes, and id is the key column. The key is not
        // among the fields, so it appears in guards but not among the values a change writes.
        PluginRecordForm form{QStringLiteral("notes"), QStringLiteral("Notes"), QStringLiteral("notes"),
                              QStringLiteral("id"), {textField("title"), textField("body")}};
        PluginWorkspace workspace;
        workspace.id = QStringLiteral("desk");
        workspace.match.tables = {QStringLiteral("notes")};
        workspace.forms = QList<PluginRecordForm>{form};
        // Puts the workspace straight into the manager's entry for the plugin. The lookup with at
        // needs that entry to exist, so this follows discover and enable.
        onManager([&] { core().entries.at(plugin).workspaces = {workspace}; });
        open(QStringLiteral("main.sqlite"), script);
    }

    // Path and database are replaced together, so load and the direct read and write helpers keep
    // addressing the same file. Preparation is waited for before the write policy is switched on.
    void open(const QString& name, const char* script) {
        path = databases.create(name, script);
        database = std::make_shared<PluginDatabase>(path);
        finishedResult(database->prepare());
        database->writePolicy()->update(true);
    }

    // Hands back the future unresolved, so a caller can expect either a result or a failure
    // message.
    QFuture<PluginRecordSet> load(const QString& form = QStringLiteral("notes")) {
        return manager->loadRecordForm(plugin, QStringLiteral("desk"), form, database);
    }
    // Only the id of the record set is passed on, so the manager has to find the loaded rows in
    // the read it kept. No row means a new record; otherwise the row is a zero-based index into
    // the loaded rows, not a key.
    QFuture<PluginJobPlan> change(const PluginRecordSet& records, std::optional<qsizetype> row, const char* operation,
                                  PluginInspectorValues values = noteValues("new"), QSet<QString> nulls = {}) {
        return manager->prepareRecordChange(records.id, row, QString::fromUtf8(operation), std::move(values),
                                            std::move(nulls));
    }
    PluginJobCommit commit(const PluginJobPlan& plan, std::optional<QUuid> origin = std::nullopt) {
        return finishedResult(manager->commitJob(plan.id, true, snapshots, origin));
    }

    // The first column of the first row `sql` reads.
    QString read(const char* sql) {
        // Opens its own connection to the file, so it sees what was committed and not state held
        // by the plugin's database object. The "(no row)" text separates an empty result from an
        // empty value.
        SQLiteStatement statement = SQLiteConnection::open(path, {})->prepare(QByteArray(sql));
        return statement.step() ? statement.value(0).textValue() : QStringLiteral("(no row)");
    }
    void write(const char* sql) { runScript(openWritable(path), sql); }

    // Whether nothing of a review cycle is left in the manager.
    bool nothingKept() {
        return onManager([&] { return core().recordReads.empty() && core().jobDrafts.empty() && core().jobLeases.empty(); });
    }
};

} // namespace

TEST(PluginRecordForms, LoadRefusesAFormThatDoesNotFitItsTableExactly) {
    // SQLite makes a column an alias of the rowid only for a single-column key declared INTEGER in
    // a rowid table. INT, an inline DESC, a composite key and a plain column all miss that, so
    // those cases share this message.
    const QString keyAlias = QStringLiteral("Form needs one ordinary INTEGER PRIMARY KEY alias.");
    // The declared type itself counts, not just how SQLite would store the value: VARCHAR(20)
    // holds text yet is refused, and so is a column with no type.
    const QString typeMismatch = QStringLiteral("Form type does not match the declared column type.");
    const QString missingColumn = QStringLiteral("Form column is missing or generated.");
    const struct {
        const char* name;
        const char* script;
        QString expected;
    } cases[] = {
        {"the ordinary key", notesTable, noFailure},
        {"a key declared in lower case", "CREATE TABLE notes(id integer primary key, title text, body text);", noFailure},
        {"WITHOUT ROWID", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT) WITHOUT ROWID;",
         QStringLiteral("Record creation requires an INTEGER rowid primary key.")},
        // Spelled so the text check misses it, the key is still no rowid alias.
        {"WITHOUT ROWID across lines",
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT) WITHOUT /* no */\n ROWID;", keyAlias},
        {"INT PRIMARY KEY", "CREATE TABLE notes(id INT PRIMARY KEY, title TEXT, body TEXT);", keyAlias},
        {"INTEGER PRIMARY KEY DESC", "CREATE TABLE notes(id INTEGER PRIMARY KEY DESC, title TEXT, body TEXT);", keyAlias},
        {"a composite key", "CREATE TABLE notes(id INTEGER, title TEXT, body TEXT, PRIMARY KEY(id, title));", keyAlias},
        {"no declared key", "CREATE TABLE notes(id INTEGER, title TEXT, body TEXT);", keyAlias},
        {"VARCHAR(20) against a text field", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title VARCHAR(20), body TEXT);",
         typeMismatch},
        {"a column without a type", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body);", typeMismatch},
        {"a generated column",
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT GENERATED ALWAYS AS (title) VIRTUAL);",
         missingColumn},
        {"a missing column", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT);", missingColumn},
        {"a workspace table missing", "CREATE TABLE other(id INTEGER PRIMARY KEY);",
         QStringLiteral("Workspace no longer matches.")},
    };
    // One fixture serves the whole table. Each case opens a fresh file, case0.sqlite onwards,
    // while the plugin and its form stay the same.
    RecordForms forms;
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        forms.open(QStringLiteral("case%1.sqlite").arg(index++), test.script);
        EXPECT_EQ(failureOf(forms.load()), test.expected);
    }
    // The database is still that of the last case, which has no notes table. Getting this message
    // instead of the workspace one shows that the form name is resolved first.
    EXPECT_EQ(failureOf(forms.load(QStringLiteral("other"))), QStringLiteral("Record form unavailable."));
}

TEST(PluginRecordForms, LoadShowsTheFirst50RowsInKeyOrderAndReplacesTheEarlierRead) {
    // The recursive query counts down from 51 to 1, so rows are inserted in the reverse of key
    // order. There is one row more than a load returns, and body is left NULL.
    RecordForms forms("CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT);"
                      "WITH RECURSIVE n(i) AS (SELECT 51 UNION ALL SELECT i - 1 FROM n WHERE i > 1)"
                      " INSERT INTO notes(id, title) SELECT i, 't' || i FROM n;");
    const PluginRecordSet first = finishedResult(forms.load());
    EXPECT_EQ(first.data.columns, (QStringList{QStringLiteral("id"), QStringLiteral("title"), QStringLiteral("body")}));
    // Asserted rather than expected, since the checks below take the front and back rows of the
    // list.
    ASSERT_EQ(first.data.rows.size(), 50);
    EXPECT_TRUE(first.data.truncated);
    EXPECT_EQ(first.data.rows.front(), (QList<PluginSQLValue>{integer("1"), text("t1"), null()}));
    EXPECT_EQ(first.data.rows.back().front(), integer("50"));
    // title is declared NOT NULL, so body is the only field that may be set to NULL.
    EXPECT_EQ(first.nullable, QSet<QString>{QStringLiteral("body")});

    // Leaves exactly 50 rows, the boundary case: a full set of rows must not be reported as
    // truncated when nothing lies beyond it.
    forms.write("DELETE FROM notes WHERE id = 51;");
    const PluginRecordSet second = finishedResult(forms.load());
    EXPECT_EQ(second.data.rows.size(), 50);
    EXPECT_FALSE(second.data.truncated);
    EXPECT_EQ(forms.onManager([&] { return forms.core().recordReads.size(); }), 1u);
    // Row 0 and delete are both valid, so the replaced read is what makes this fail. The same
    // request against the second read succeeds on the next line.
    EXPECT_EQ(failureOf(forms.change(first, 0, "delete")), QStringLiteral("Record form expired or invalid operation."));
    EXPECT_EQ(failureOf(forms.change(second, 0, "delete")), noFailure);
}

TEST(PluginRecordForms, AnUpdateIsOneGuardedStatementCommittedBehindASnapshot) {
    RecordForms forms;
    // Subscribed before the commit, so that an event announced by it would be caught here.
    const std::unique_ptr<PluginAutomationSubscription> events = forms.manager->automationEvents();
    const PluginRecordSet records = finishedResult(forms.load());
    // Naming body in the NULL set overrides the value given for it: "ignored" is dropped and NULL
    // is bound instead.
    const PluginJobPlan plan =
        finishedResult(forms.change(records, 0, "update", noteValues("renamed", "ignored"), {QStringLiteral("body")}));
    EXPECT_EQ(plan.result.title, QStringLiteral("Review update: notes"));
    EXPECT_EQ(plan.result.text, QStringLiteral("One record. Original values and exact bound parameters are shown "
                                               "below. Save requires a recovery snapshot."));
    EXPECT_EQ(plan.allowedTable, QStringLiteral("notes"));
    ASSERT_EQ(plan.statements.size(), 1);
    // The guards use IS because row 1 has a NULL body. With =, a comparison to NULL is not true,
    // so the statement would match no row.
    EXPECT_EQ(plan.statements[0].sql,
              QStringLiteral(R"(UPDATE "notes" SET "title"=?,"body"=? WHERE "id" IS ? AND "title" IS ? AND "body" IS ?)"));
    // Parameters follow the placeholders: first the new title and body, then the key and the
    // values as they were loaded, here 1, 'first' and NULL.
    EXPECT_EQ(plan.statements[0].parameters,
              (QList<PluginSQLValue>{text("renamed"), null(), integer("1"), text("first"), null()}));
    // Key and guards together can match one row at most, so a count of 0 would mean the record no
    // longer holds the loaded values.
    EXPECT_EQ(plan.statements[0].expectedChanges, 1);

    EXPECT_EQ(forms.commit(plan).changedRows, 1);
    EXPECT_EQ(forms.read("SELECT title FROM notes WHERE id = 1"), QStringLiteral("renamed"));
    EXPECT_EQ(forms.read("PRAGMA integrity_check"), QStringLiteral("ok"));
    // Looked up by database path. The commit is the only step here that is given the snapshot
    // service, so the single entry comes from it.
    const QList<Snapshot> listed = finishedResult(forms.snapshots->history(forms.path));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().label, QStringLiteral("Before plugin write job"));
    // Updates announce nothing; the read stays for the next change.
    EXPECT_EQ(events->take(), std::nullopt);
    EXPECT_EQ(forms.onManager([&] { return forms.core().recordReads.count(records.id); }), 1u);

    // A deletion guards the loaded row the same way (loaded again: the commit changed the file).
    const PluginRecordSet reloaded = finishedResult(forms.load());
    // Index 1 is the second loaded row, whose key is 2. The plan is only inspected and not
    // committed.
    const PluginJobPlan removal = finishedResult(forms.change(reloaded, 1, "delete"));
    EXPECT_EQ(removal.result.title, QStringLiteral("Review delete: notes"));
    EXPECT_EQ(removal.statements[0].sql,
              QStringLiteral(R"(DELETE FROM "notes" WHERE "id" IS ? AND "title" IS ? AND "body" IS ?)"));
    EXPECT_EQ(removal.statements[0].parameters, (QList<PluginSQLValue>{integer("2"), text("second"), text("text")}));
}

TEST(PluginRecordForms, ACommittedInsertionAnnouncesInserted) {
    RecordForms forms;
    const std::unique_ptr<PluginAutomationSubscription> events = forms.manager->automationEvents();
    const PluginRecordSet records = finishedResult(forms.load());
    const PluginJobPlan plan = finishedResult(forms.change(records, std::nullopt, "insert", noteValues("third", "b")));
    // The key column is left out, so SQLite assigns it. With keys 1 and 2 present the new row gets
    // 3, which the read below relies on.
    EXPECT_EQ(plan.statements[0].sql, QStringLiteral(R"(INSERT INTO "notes" ("title","body") VALUES (?,?))"));
    // A fresh random id, so finding it in the event shows that the caller's origin was passed
    // through the commit.
    const QUuid origin = QUuid::createUuid();
    forms.commit(plan, origin);
    EXPECT_EQ(forms.read("SELECT title FROM notes WHERE id = 3"), QStringLiteral("third"));
    const std::optional<PluginAutomationEvent> event = events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->trigger, PluginAutomationTrigger::inserted);
    EXPECT_EQ(event->matching, QStringLiteral("notes"));
    EXPECT_EQ(event->origin, origin);
    EXPECT_EQ(event->database, forms.database);
    // The queue is empty after one take, so one insertion gives one event.
    EXPECT_EQ(events->take(), std::nullopt);
}

TEST(PluginRecordForms, AChangeThatCannotBeMadeLeavesTheEarlierPlan) {
    RecordForms forms;
    const PluginRecordSet records = finishedResult(forms.load());
    // This plan must survive every refused change below. It is made from the same read the failing
    // cases use.
    const PluginJobPlan earlier = finishedResult(forms.change(records, 0, "delete"));
    PluginRecordSet unknown = records;
    // Only the id differs from the real read. As change sends nothing else from the record set,
    // that is enough to make the read unknown.
    unknown.id = QUuid::createUuid();
    // Two rows are loaded, so the valid indexes are 0 and 1, and 2 is the first one out of range.
    // The table holds references to the record sets, which must outlive it.
    const struct {
        const char* name;
        const PluginRecordSet& records;
        std::optional<qsizetype> row;
        const char* operation;
        QSet<QString> nulls;
        QString expected;
    } cases[] = {
        {"an insertion with a row", records, 0, "insert", {}, QStringLiteral("Choose New Record for insertion.")},
        {"an update without a row", records, std::nullopt, "update", {}, QStringLiteral("Choose a loaded record.")},
        {"a row past the loaded ones", records, 2, "delete", {}, QStringLiteral("Choose a loaded record.")},
        {"a negative row", records, -1, "update", {}, QStringLiteral("Choose a loaded record.")},
        {"an unknown operation", records, 0, "upsert", {}, QStringLiteral("Record form expired or invalid operation.")},
        {"an unknown read", unknown, 0, "delete", {}, QStringLiteral("Record form expired or invalid operation.")},
        {"NULL for a required field", records, std::nullopt, "insert", {QStringLiteral("title")},
         QStringLiteral("Required fields cannot be NULL.")},
        // The row is checked before the values; a deletion writes no values, so none are checked.
        {"a row for an insertion, before its values", records, 0, "insert", {QStringLiteral("title")},
         QStringLiteral("Choose New Record for insertion.")},
        {"an update without a row, before its values", records, std::nullopt, "update", {QStringLiteral("title")},
         QStringLiteral("Choose a loaded record.")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(failureOf(forms.change(test.records, test.row, test.operation, noteValues("x"), test.nulls)),
                  test.expected);
    }
    // Checked from both sides: the plan's holder still sees it as active, and the manager still
    // keeps its draft.
    EXPECT_TRUE(earlier.lifetime->isActive());
    EXPECT_EQ(forms.onManager([&] { return forms.core().jobDrafts.count(earlier.id); }), 1u);

    // Another connection writes: the loaded rows are stale.
    forms.write("UPDATE notes SET body = 'other' WHERE id = 2;");
    // The other connection touched row 2, yet deleting row 1 is refused too. Staleness is judged
    // for the database as a whole, not for the chosen record.
    EXPECT_EQ(failureOf(forms.change(records, 0, "delete")),
              QStringLiteral("The database changed after job review. Generate a new plan."));
}

TEST(PluginRecordForms, ARevisionChangeAtAnyAwaitEndsTheLoadOrChangeAndKeepsNothing) {
    // Each entry names a step and which pass through it should trigger the revision change.
    // tableSchema appears twice because a load goes through it at least twice.
    const struct {
        const char* step;
        int occurrence;
        bool change; // the awaited step of prepareRecordChange, else of loadRecordForm
    } cases[] = {
        {"jobRevision", 1, false}, {"matchesWorkspace", 1, false}, {"importTarget", 1, false},
        {"tableSchema", 1, false}, {"tableSchema", 2, false},      {"query", 1, false},
        {"checkJobRevision", 1, false}, {"checkJobRevision", 1, true},
    };
    RecordForms forms;
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.step) + " #" + std::to_string(test.occurrence) + (test.change ? " change" : " load"));
        std::optional<PluginRecordSet> records;
        // Loaded before the hook is installed, because a load passes through checkJobRevision as
        // well and would otherwise be counted.
        if (test.change)
            records = finishedResult(forms.load());
        const QString step = QString::fromUtf8(test.step);
        // Shared ownership lets the stored callback and the test use the same counter.
        auto seen = std::make_shared<int>(0);
        forms.onManager([&] {
            forms.core().afterAwait = [&forms, step, seen, occurrence = test.occurrence](QStringView at) {
                // The name is compared first, so other steps do not advance the counter. For the
                // second tableSchema, the first pass makes it 1 and does nothing, and the second
                // makes it 2 and bumps the revision.
                if (at == step && ++*seen == occurrence)
                    forms.core().bump();
            };
        });
        const QString outcome = test.change ? failureOf(forms.change(*records, 0, "delete")) : failureOf(forms.load());
        // Shows that the chosen step was reached, and that the work did not pass through it again
        // after the bump.
        EXPECT_EQ(*seen, test.occurrence);
        // Either message is accepted, since the steps differ in how the interruption surfaces.
        EXPECT_TRUE(outcome == revoked || outcome == closed) << outcome.toStdString();
        // In the change case this covers the read loaded beforehand too, so it must be gone and
        // not just lack a plan.
        EXPECT_TRUE(forms.nothingKept());
        // Removed before the next case, whose preparatory load must run undisturbed. The callback
        // also refers to forms, so it should not stay installed once the test ends.
        forms.onManager([&] { forms.core().afterAwait = nullptr; });
    }
}
