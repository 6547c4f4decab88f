/*
 * Runs a DatabaseWriter against small real databases and checks both what it reports and what the
 * file holds afterwards. The fixture builds a table with a generated column and an update-logging
 * trigger, describes it in a hand-written schema and unlocks the writer. Tests read rows on
 * separate connections, pass them to the writer as the state a user saw, and sometimes change the
 * file in between to make them stale. Edits return their opposites, which are fed back in to undo
 * and redo. Refused or failed calls are checked by error code, message and unchanged contents.
 */
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"
#include "Support/Unprivileged.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;

namespace {

SQLiteValue I(std::int64_t value) { return SQLiteValue::integer(value); }
SQLiteValue T(const char* value) { return SQLiteValue::text(value); }
// A default-constructed value is SQL NULL, as the expected rows of the insert test use it.
const SQLiteValue N;

// `primaryKey` 0 leaves the column outside the key; the key columns here pass 1. The default value
// stays unset.
DatabaseColumn column(const char* name, const char* type, std::int64_t primaryKey = 0, bool generated = false) {
    return DatabaseColumn{QString::fromUtf8(name), QString::fromUtf8(type), false, primaryKey, std::nullopt, generated};
}

// Opens a new connection for each query, so it sees what the writer has committed and not what is
// still pending in its transaction.
QList<QList<SQLiteValue>> readAll(const QString& path, const char* sql) {
    auto connection = SQLiteConnection::open(path, SQLiteConnection::Options{});
    auto statement = connection->prepare(QByteArray(sql));
    QList<QList<SQLiteValue>> rows;
    while (statement.step())
        rows.append(statement.row(true));
    return rows;
}

DatabaseError databaseError(const std::function<void()>& body) { return test::expectThrow<DatabaseError>(body); }

// Keeps the file, its schema description and an unlocked writer together. Each test gets a fresh
// fixture, so row ids and the log start from the same state.
class DatabaseWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // g is computed from b, so row 1 starts with b = 10 and g = 20. The trigger adds one log
        // row per updated row of t; inserts and deletes are not logged.
        path = dbs.create(QStringLiteral("w.sqlite"),
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INTEGER,"
                          " g INTEGER GENERATED ALWAYS AS (b * 2), c BLOB);"
                          "CREATE TABLE log(id INTEGER);"
                          "CREATE TRIGGER t_update AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (NEW.id); END;"
                          "INSERT INTO t(id, a, b, c) VALUES (1, 'one', 10, x'01'), (2, 'two', 20, NULL),"
                          " (3, NULL, 30, NULL);");
        // Written by hand instead of read from the file, so it must follow the table's column
        // order: tests address cells by position, with a at 1, g at 3 and c at 4.
        schema.object = DatabaseObject{QStringLiteral("t"), QStringLiteral("table"), QString()};
        schema.columns = {column("id", "INTEGER", 1), column("a", "TEXT"), column("b", "INTEGER"),
                          column("g", "INTEGER", 0, true), column("c", "BLOB")};
        schema.identity = {QStringLiteral("id")};
        writer.unlock(path).waitForFinished();
    }

    QList<QList<SQLiteValue>> rows() const { return readAll(path, "SELECT id, a, b, g, c FROM t ORDER BY id"); }
    // Builds a row as a reader would hand it over, with all values loaded and the id as identity,
    // but without digests. A missing id fails the test and returns an empty row, so the caller
    // carries on.
    DatabaseRow row(std::int64_t id) const {
        for (const auto& values : rows())
            if (values.first() == I(id))
                return DatabaseRow{values, {I(id)}};
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    // Counts updated rows through the trigger's log, which tells one UPDATE setting two cells from
    // two UPDATEs setting one each.
    std::int64_t updates() const { return readAll(path, "SELECT count(*) FROM log").first().first().integerValue(); }
    // Plays the other application: the script runs on its own connection, outside the writer's, so
    // rows read earlier become stale.
    void elsewhere(const char* sql) const { test::runScript(test::openWritable(path), sql); }

    // Declared before the writer and therefore destroyed after it, so the writer is gone before
    // the folder's owner is.
    test::TemporaryDatabases dbs;
    QString path;
    TableSchema schema;
    DatabaseWriter writer;
};

} // namespace

// Two cells of row 1 are changed in one call, then the returned changes are applied to undo, and
// what that returns is applied to redo.
TEST_F(DatabaseWriterTest, EditsOfOneRowAreOneUpdateAndTheirOppositesUndoAndRedo) {
    const auto before = rows();
    const DatabaseRow one = row(1);

    const QList<CellChange> undo = finishedResult(writer.apply(schema, {{one, QStringLiteral("a"), T("uno"), {}},
                                                         {one, QStringLiteral("b"), I(11), {}}}));

    // Two edits with the same identity make one log row, so they were joined into a single UPDATE.
    EXPECT_EQ(updates(), 1);
    // SQLite recomputes g from the new b: 11 * 2 = 22.
    EXPECT_EQ(row(1).values, (QList<SQLiteValue>{I(1), T("uno"), I(11), I(22), SQLiteValue::blob("\x01")}));
    // Both opposites carry the row's full new values (the generated cell as it was read).
    const DatabaseRow edited{{I(1), T("uno"), I(11), I(20), SQLiteValue::blob("\x01")}, {I(1)}};
    // The opposites come in the order of the edits and hold the old values 'one' and 10. Their row
    // holds the new values, because those are what an undo must find in the file.
    EXPECT_EQ(undo, (QList<CellChange>{{edited, QStringLiteral("a"), T("one"), QList<SQLiteValue>{I(1)}},
                                       {edited, QStringLiteral("b"), I(10), QList<SQLiteValue>{I(1)}}}));

    // The stale 20 for g in these rows does not stop the undo, as only the edited cells are
    // compared.
    const QList<CellChange> redo = finishedResult(writer.apply(schema, undo));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(updates(), 2);

    finishedResult(writer.apply(schema, redo));
    EXPECT_EQ(row(1).values.mid(1, 2), (QList<SQLiteValue>{T("uno"), I(11)}));
}

// Once the key itself is edited, the old identity no longer finds the row. The opposite must
// therefore address it as 7 while carrying 2 as the value to restore.
TEST_F(DatabaseWriterTest, EditingTheRowIdMovesTheIdentity) {
    const QList<CellChange> undo = finishedResult(writer.apply(schema, {{row(2), QStringLiteral("id"), I(7), {}}}));

    ASSERT_EQ(undo.size(), 1);
    EXPECT_EQ(undo.first().row.identity, QList<SQLiteValue>{I(7)});
    EXPECT_EQ(undo.first().row.values.first(), I(7));
    // Keeps the identity from before the edit, so the link between old row 2 and new row 7 is not
    // lost.
    EXPECT_EQ(undo.first().previousIdentity, QList<SQLiteValue>{I(2)});
    EXPECT_EQ(undo.first().value, I(2));
    EXPECT_EQ(readAll(path, "SELECT id FROM t ORDER BY id"), (QList<QList<SQLiteValue>>{{I(1)}, {I(3)}, {I(7)}}));

    finishedResult(writer.apply(schema, undo));
    EXPECT_EQ(readAll(path, "SELECT id FROM t ORDER BY id"), (QList<QList<SQLiteValue>>{{I(1)}, {I(2)}, {I(3)}}));
}

// Each call edits row 1 (valid) first, then row 2 in a way that fails: the whole call writes nothing.
TEST_F(DatabaseWriterTest, AFailingGroupRollsBackTheWholeCall) {
    // `alter` spoils the copy of row 2 in memory, while `externalChange` makes the file move on
    // after that copy was read. A null entry skips its step.
    struct Case {
        const char* name;
        QString column;
        SQLiteValue value;
        std::function<void(DatabaseRow&)> alter;
        const char* externalChange;
        QString detail;
    };
    const QString notInline = QStringLiteral("Generated or deferred values cannot be edited inline.");
    const QString noIdentity = QStringLiteral("This row has no usable stable identity.");
    const Case cases[] = {
        {"unknown column", QStringLiteral("zzz"), I(1), nullptr, nullptr, notInline},
        {"generated column", QStringLiteral("g"), I(1), nullptr, nullptr, notInline},
        {"deferred cell", QStringLiteral("a"), T("x"),
         [](DatabaseRow& r) { r.values[1] = SQLiteValue::largeText(70000); }, nullptr, notInline},
        {"identity too short", QStringLiteral("a"), T("x"), [](DatabaseRow& r) { r.identity.clear(); }, nullptr,
         noIdentity},
        {"deferred identity", QStringLiteral("a"), T("x"),
         [](DatabaseRow& r) { r.identity = {SQLiteValue::largeText(70000)}; }, nullptr, noIdentity},
        {"deferred new value", QStringLiteral("a"), SQLiteValue::largeText(70000), nullptr, nullptr,
         QStringLiteral("Open the full value before editing it.")},
        {"edited cell changed elsewhere", QStringLiteral("a"), T("x"), nullptr,
         "UPDATE t SET a = 'changed' WHERE id = 2;",
         QStringLiteral("This row changed in another application. Refresh before editing.")},
        {"row deleted elsewhere", QStringLiteral("a"), T("x"), nullptr, "DELETE FROM t WHERE id = 2;",
         QStringLiteral("This row changed in another application. Refresh before editing.")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Read before the external change on purpose: the copy must hold what the user saw, not
        // what is stored now.
        DatabaseRow two = row(2);
        if (test.alter)
            test.alter(two);
        if (test.externalChange)
            elsewhere(test.externalChange);
        // Taken after the external change, so the comparison below checks only that the writer
        // added nothing to it.
        const auto before = rows();

        const auto error = databaseError([&] {
            // The edit of row 1 is valid by itself. If groups were committed one at a time,
            // 'first' would stay in the file.
            finishedResult(writer.apply(schema, {{row(1), QStringLiteral("a"), T("first"), {}}, {two, test.column, test.value, {}}}));
        });

        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), test.detail);
        EXPECT_EQ(rows(), before);
        // Puts row 2 back for the next case, whether it was changed, deleted or left alone.
        // Neither statement fires the update trigger, so the count below is not disturbed.
        elsewhere("DELETE FROM t WHERE id = 2; INSERT INTO t(id, a, b) VALUES (2, 'two', 20);");
    }
    // A log row written by a rolled-back edit disappears with it, which leaves the single external
    // UPDATE.
    EXPECT_EQ(updates(), 1); // only the external change of the table above
}

// A change to b elsewhere must not block an edit of a. The NULL read for a must also match the
// stored NULL, which a plain SQL "=" would not do.
TEST_F(DatabaseWriterTest, OnlyEditedCellsAreGuardedAndNullMatchesNull) {
    const DatabaseRow three = row(3); // a is NULL
    elsewhere("UPDATE t SET b = 99 WHERE id = 3;");

    finishedResult(writer.apply(schema, {{three, QStringLiteral("a"), T("three"), {}}}));

    EXPECT_EQ(row(3).values.mid(1, 2), (QList<SQLiteValue>{T("three"), I(99)}));
}

// After a key edit the writer hands back the new identity, which is usable only if it was loaded
// in full. The test covers a key at the limit, one above it and an identity that matches two rows.
TEST_F(DatabaseWriterTest, ReturnedIdentityIsReadWithinTheInlineLimit) {
    test::runScript(test::openWritable(path),
                    "CREATE TABLE k(key, v, PRIMARY KEY (key)) WITHOUT ROWID;"
                    "INSERT INTO k VALUES ('small', 1);"
                    "CREATE TABLE d(k, v); INSERT INTO d VALUES (1, 'same'), (1, 'same');");
    // A WITHOUT ROWID table has no rowid to fall back on, so the declared key is the identity.
    TableSchema keyed{DatabaseObject{QStringLiteral("k"), QStringLiteral("table"), QString()},
                      {column("key", "", 1), column("v", "")}, {QStringLiteral("key")}, true, false};
    const DatabaseRow small{{T("small"), I(1)}, {T("small")}};
    const QByteArray blobKey(SQLiteValue::inlineTextLimit, 'b');

    // A blob key of exactly the limit comes back loaded.
    const auto undo =
        finishedResult(writer.apply(keyed, {{small, QStringLiteral("key"), SQLiteValue::blob(blobKey), {}}}));
    ASSERT_EQ(undo.size(), 1);
    EXPECT_EQ(undo.first().row.identity, QList<SQLiteValue>{SQLiteValue::blob(blobKey)});
    // Undoing also restores the key 'small', which the next call needs to find the row.
    finishedResult(writer.apply(keyed, undo));

    // A larger text key would come back deferred, so it cannot be addressed again: refused.
    const auto tooLarge = databaseError([&] {
        finishedResult(writer.apply(keyed, {{small, QStringLiteral("key"), SQLiteValue::text(QByteArray(70000, 't')), {}}}));
    });
    EXPECT_EQ(tooLarge.detail(), QStringLiteral("The edited primary key exceeds the inline-edit size limit."));
    // The refusal must leave no trace of the new key, even though the size limit concerns the
    // value read back.
    EXPECT_EQ(readAll(path, "SELECT key FROM k"), QList<QList<SQLiteValue>>{{T("small")}});

    // An identity that is not unique after all.
    TableSchema loose{DatabaseObject{QStringLiteral("d"), QStringLiteral("table"), QString()},
                      {column("k", ""), column("v", "")}, {QStringLiteral("k")}, false, false};
    // Both rows of d have k = 1 and v = 'same', so the guard on the value cannot tell them apart;
    // only the number of matched rows reveals the problem.
    const auto twice = databaseError([&] {
        finishedResult(writer.apply(loose, {{DatabaseRow{{I(1), T("same")}, {I(1)}}, QStringLiteral("v"), T("new"), {}}}));
    });
    EXPECT_EQ(twice.detail(), QStringLiteral("The edit matched more than one row."));
    EXPECT_EQ(readAll(path, "SELECT v FROM d"), (QList<QList<SQLiteValue>>{{T("same")}, {T("same")}}));
}

// Checks refusals that depend on the lock or the schema alone, including which of the two wins
// when both apply.
TEST_F(DatabaseWriterTest, RefusalsBeforeAnyWrite) {
    // This writer is not unlocked anywhere in the test.
    DatabaseWriter locked;
    TableSchema view = schema;
    // Only the kind differs; the identity stays in place, so the refusal has to come from the
    // object being a view.
    view.object.kind = QStringLiteral("view");
    TableSchema noIdentity = schema;
    noIdentity.identity.clear();
    const QString backups = dbs.path(QStringLiteral("Backups"));
    const QString unlock = QStringLiteral("Unlock Orvik to make changes.");
    const QString noStableIdentity = QStringLiteral("Orvik couldn’t determine a stable row identity for this object.");
    const QString readOnly = QStringLiteral("This object is read-only.");

    struct Case {
        const char* name;
        std::function<void()> call;
        // 8 is SQLITE_READONLY, used for a locked writer. 1 is the general SQLITE_ERROR, used for
        // an unsuitable schema.
        int code;
        QString detail;
    };
    const QList<CellChange> edit{{row(1), QStringLiteral("a"), T("x"), {}}};
    const Case cases[] = {
        {"apply locked", [&] { finishedResult(locked.apply(schema, edit)); }, 8, unlock},
        {"insert locked", [&] { locked.insert(schema, {}).waitForFinished(); }, 8, unlock},
        {"remove locked", [&] { locked.remove(schema, {row(1)}).waitForFinished(); }, 8, unlock},
        {"modifySchema locked",
         [&] { finishedResult(locked.modifySchema(SchemaChange::dropTable(QStringLiteral("t")), backups)); }, 8, unlock},
        // The schema is refused before the lock is looked at.
        {"apply view", [&] { finishedResult(locked.apply(view, edit)); }, 1, noStableIdentity},
        {"apply identity-less", [&] { finishedResult(writer.apply(noIdentity, edit)); }, 1, noStableIdentity},
        {"insert view", [&] { locked.insert(view, {}).waitForFinished(); }, 1, readOnly},
        {"remove identity-less", [&] { writer.remove(noIdentity, {row(1)}).waitForFinished(); }, 1, readOnly},
    };
    const auto before = rows();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto error = databaseError(test.call);
        EXPECT_EQ(error.code(), test.code);
        EXPECT_EQ(error.detail(), test.detail);
    }
    EXPECT_EQ(rows(), before);
    // The locked modifySchema call must be refused before it creates the backup folder.
    EXPECT_FALSE(QFileInfo::exists(backups));
    EXPECT_FALSE(finishedResult(locked.isUnlocked()));
}

// Names that are generated or unknown are dropped without an error, and a call left with no
// columns still inserts a row of defaults.
TEST_F(DatabaseWriterTest, InsertWritesOnlyNamedStoredColumns) {
    writer.insert(schema, {}).waitForFinished();
    writer.insert(schema, {{QStringLiteral("g"), I(5)}}).waitForFinished();
    // The names come in a different order from the table's, so each value must follow its name.
    // The 5 offered for g is ignored and g becomes 4 * 2 = 8.
    writer.insert(schema, {{QStringLiteral("b"), I(4)}, {QStringLiteral("a"), T("x")}, {QStringLiteral("g"), I(5)},
                           {QStringLiteral("zzz"), I(6)}})
        .waitForFinished();

    // Skips the three rows of the fixture; the ids 4, 5 and 6 were assigned by SQLite.
    EXPECT_EQ(rows().mid(3), (QList<QList<SQLiteValue>>{{I(4), N, N, N, N},
                                                        {I(5), N, N, N, N},
                                                        {I(6), T("x"), I(4), I(8), N}}));
    const auto constraint = databaseError(
        [&] { writer.insert(schema, {{QStringLiteral("id"), I(1)}}).waitForFinished(); });
    EXPECT_EQ(constraint.primaryCode(), 19); // SQLITE_CONSTRAINT
    // The message ends with the statement, which shows a placeholder instead of the value and
    // names only the column that was given.
    EXPECT_TRUE(constraint.detail().endsWith(QStringLiteral(R"( [INSERT INTO "t" ("id") VALUES (?)])")))
        << constraint.detail().toStdString();
}

TEST_F(DatabaseWriterTest, RemoveIsGuardedByEveryValueReadAndAllOrNothing) {
    // A blob that was never loaded guards the row by the digest its read kept; without one, the
    // row cannot be told unchanged and stays.
    DatabaseRow one = row(1);
    // Row 1 stores the single byte 01 in c. The placeholder knows only its size of 1, which is not
    // enough to prove the content unchanged.
    one.values[4] = SQLiteValue::largeBlob(1);
    const auto unguarded = databaseError([&] { writer.remove(schema, {one}).waitForFinished(); });
    EXPECT_EQ(unguarded.detail(), QStringLiteral("This row changed externally. Refresh before deleting."));
    // Digests line up with the columns, so the fifth entry belongs to c. The empty ones stand
    // beside values that were loaded and are compared directly.
    one.digests = {{}, {}, {}, {}, QCryptographicHash::hash(QByteArrayLiteral("\x01"), QCryptographicHash::Sha256)};
    writer.remove(schema, {one}).waitForFinished();
    EXPECT_EQ(readAll(path, "SELECT id FROM t ORDER BY id"), (QList<QList<SQLiteValue>>{{I(2)}, {I(3)}}));

    const DatabaseRow two = row(2);
    const DatabaseRow three = row(3);
    elsewhere("UPDATE t SET a = 'changed' WHERE id = 3;");
    // Row 2 is unchanged and comes first, so it could be deleted; the stale row 3 must bring it
    // back.
    const auto changed = databaseError([&] { writer.remove(schema, {two, three}).waitForFinished(); });
    EXPECT_EQ(changed.code(), 1);
    EXPECT_EQ(changed.detail(), QStringLiteral("This row changed externally. Refresh before deleting."));

    DatabaseRow identityLess = row(3);
    identityLess.identity.clear();
    const auto unusable = databaseError([&] { writer.remove(schema, {row(2), identityLess}).waitForFinished(); });
    EXPECT_EQ(unusable.detail(), QStringLiteral("This row has no usable identity."));
    // One check for both failed calls: had either kept its first deletion, row 2 would be missing.
    EXPECT_EQ(readAll(path, "SELECT id FROM t ORDER BY id"), (QList<QList<SQLiteValue>>{{I(2)}, {I(3)}}));
}

// The two refusals end differently. A file without write permission leaves the current connection
// working, while a snapshot leaves the writer locked.
TEST_F(DatabaseWriterTest, UnlockRefusals) {
    // A file the user cannot write is refused before the current connection goes.
    const QString readOnly = dbs.create(QStringLiteral("ro.sqlite"), "CREATE TABLE t(x);");
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
    // Permission bits do not stop root, so the check runs as an ordinary user to have an effect.
    test::asUnprivilegedUser(dbs.folder(), [&] {
        DatabaseWriter unprivileged;
        // Unlocks a writable file first, so there is a connection that the refused unlock could
        // lose.
        unprivileged.unlock(path).waitForFinished();
        const auto error = databaseError([&] { unprivileged.unlock(readOnly).waitForFinished(); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("This database can’t be modified. Check its file permissions."));
        EXPECT_TRUE(finishedResult(unprivileged.isUnlocked()));
        // Being reported as unlocked is not enough; a real edit shows that the old connection
        // still writes to the first file.
        finishedResult(unprivileged.apply(schema, {{row(1), QStringLiteral("a"), T("still"), {}}}));
        EXPECT_EQ(row(1).values.at(1), T("still"));
    });

    // A snapshot is never opened for writing, and the writer is left locked.
    ASSERT_TRUE(QDir().mkpath(SnapshotService::defaultRoot()));
    const QString snapshot = SnapshotService::defaultRoot() + QStringLiteral("/s.sqlite");
    SQLiteConnection::Options store;
    store.readOnly = false;
    store.create = true;
    // Clears the protected folder for this connection alone, so that the test can create its file
    // inside the snapshot root.
    store.writeProtectedFolder.reset();
    // IF NOT EXISTS lets the script succeed when the file is already there.
    test::runScript(SQLiteConnection::open(snapshot, store), "CREATE TABLE IF NOT EXISTS t(x);");
    const auto error = databaseError([&] { writer.unlock(snapshot).waitForFinished(); });
    EXPECT_EQ(error.code(), 8);
    EXPECT_EQ(error.detail(), QStringLiteral("Historical snapshots cannot be modified."));
    EXPECT_FALSE(finishedResult(writer.isUnlocked()));

    writer.unlock(path).waitForFinished();
    EXPECT_TRUE(finishedResult(writer.isUnlocked()));
    writer.lock().waitForFinished();
    // Locking a writer that is already locked must succeed and change nothing.
    writer.lock().waitForFinished();
    EXPECT_FALSE(finishedResult(writer.isUnlocked()));
}

// The returned path must point to a copy that lacks the new table but has all the old rows.
// Neither folder level exists beforehand, so the writer has to create them.
TEST_F(DatabaseWriterTest, ModifySchemaBacksUpTheStateBeforeTheChange) {
    const QString backups = dbs.path(QStringLiteral("Backups/w"));
    const NewColumn id{QStringLiteral("id"), QStringLiteral("INTEGER"), false, std::nullopt, true, std::nullopt,
                       std::nullopt};

    const QString backup = finishedResult(writer.modifySchema(SchemaChange::createTable(QStringLiteral("n"), {id}), backups));

    EXPECT_EQ(QFileInfo(backup).absolutePath(), backups);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(backups).constData(), &info), 0);
    // The mask drops the file type and keeps the permission bits. The folder must be 0700 and the
    // backup 0600, because the copy holds the same data as the database.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const char* tables = "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name";
    EXPECT_EQ(readAll(path, tables), (QList<QList<SQLiteValue>>{{T("log")}, {T("n")}, {T("t")}}));
    EXPECT_EQ(readAll(backup, tables), (QList<QList<SQLiteValue>>{{T("log")}, {T("t")}}));
    EXPECT_EQ(readAll(backup, "SELECT count(*) FROM t"), QList<QList<SQLiteValue>>{{I(3)}});
}

// A name or type typed into a guided schema change goes into its statement: one holding a NUL,
// where SQLite would stop reading, is refused before the backup and the change.
TEST_F(DatabaseWriterTest, SchemaChangeTextHoldingANulIsRefusedBeforeTheBackup) {
    const QString backups = dbs.path(QStringLiteral("Backups"));
    const char* schemaText = "SELECT type, name, sql FROM sqlite_schema ORDER BY name";
    const auto before = readAll(path, schemaText);
    // Cut at the NUL, this would read as the plain name "x", so the change could otherwise succeed
    // under a name the user did not type.
    const QString nul = QStringLiteral("x") + QChar(u'\0') + QStringLiteral("y");
    const NewColumn plain{QStringLiteral("v"), QStringLiteral("TEXT"), false, std::nullopt, false, std::nullopt,
                          std::nullopt};
    // Copies the valid column and changes one part of it, so the NUL is the only reason for a
    // refusal.
    const auto with = [&](const std::function<void(NewColumn&)>& change) {
        NewColumn column = plain;
        change(column);
        return column;
    };
    const std::pair<const char*, SchemaChange> cases[] = {
        {"new table name", SchemaChange::createTable(nul, {plain})},
        {"new column name", SchemaChange::createTable(QStringLiteral("n"), {with([&](NewColumn& c) { c.name = nul; })})},
        {"column type", SchemaChange::addColumn(QStringLiteral("t"), with([&](NewColumn& c) { c.type = nul; }))},
        {"default", SchemaChange::addColumn(QStringLiteral("t"), with([&](NewColumn& c) { c.defaultSQL = nul; }))},
        {"reference", SchemaChange::addColumn(QStringLiteral("t"), with([&](NewColumn& c) {
             c.referenceTable = nul;
             c.referenceColumn = QStringLiteral("id");
         }))},
        {"renamed table", SchemaChange::renameTable(QStringLiteral("t"), nul)},
        {"renamed column", SchemaChange::renameColumn(QStringLiteral("t"), QStringLiteral("a"), nul)},
        {"index name", SchemaChange::createIndex(nul, QStringLiteral("t"), QStringLiteral("a"), false)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        const auto error = databaseError([&] { finishedResult(writer.modifySchema(entry.second, backups)); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QStringLiteral("The SQL text contains a NUL character. Remove it to run the statement."));
        EXPECT_EQ(readAll(path, schemaText), before);
        // All cases share this folder, so a backup written by one of them would fail the check. A
        // folder that does not exist also lists as empty.
        EXPECT_TRUE(QDir(backups).entryList(QDir::Files).isEmpty());
    }
}

// The text is acceptable but SQLite rejects the statement, so the failure comes after the backup
// was made. The backup stays although the change did not happen.
TEST_F(DatabaseWriterTest, FailedSchemaChangeKeepsDatabaseAndBackup) {
    const QString backups = dbs.path(QStringLiteral("Backups"));
    const char* tables = "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name";
    const auto before = readAll(path, tables);

    const auto error = databaseError([&] {
        // The fixture already has a table named log, so the rename collides with it.
        finishedResult(writer.modifySchema(SchemaChange::renameTable(QStringLiteral("t"), QStringLiteral("log")), backups));
    });

    EXPECT_EQ(error.primaryCode(), 1);
    EXPECT_TRUE(error.detail().endsWith(QStringLiteral(R"( [ALTER TABLE "t" RENAME TO "log"])")))
        << error.detail().toStdString();
    EXPECT_EQ(readAll(path, tables), before);
    const QStringList kept = QDir(backups).entryList(QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    // The kept file must be a complete database with the old tables, not just an entry in the
    // folder.
    EXPECT_EQ(readAll(backups + u'/' + kept.first(), tables), before);
    // The transaction was ended: the writer goes on working.
    finishedResult(writer.apply(schema, {{row(1), QStringLiteral("a"), T("after"), {}}}));
    EXPECT_EQ(row(1).values.at(1), T("after"));
}
