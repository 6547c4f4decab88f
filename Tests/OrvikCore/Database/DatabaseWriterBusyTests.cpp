// Writes that meet another connection's lock for longer than the busy timeout.
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/RecoveryBackup.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;

namespace {

// The test appends SQLite's own message straight to this prefix, so the trailing space belongs to
// the comparison. The full text ends "then try again. database is locked".
const char* const busySentence =
    "Another connection is holding a database lock. Wait for its transaction to finish, then try again. ";

// Opens a read-only connection for the one query and loads values whole, so a comparison covers
// the full content instead of a deferred placeholder.
QList<QList<SQLiteValue>> readAll(const QString& path, const char* sql) {
    SQLiteConnection::Options options;
    options.readOnly = true;
    auto statement = SQLiteConnection::open(path, options)->prepare(QByteArray(sql));
    QList<QList<SQLiteValue>> rows;
    while (statement.step())
        rows.append(statement.row(true));
    return rows;
}

// Everything the tests compare: the integrity verdict, the schema and every row.
QList<QList<SQLiteValue>> state(const QString& path) {
    // The verdict has to come first: the test reads it back as before.first() and expects a single
    // "ok" there.
    QList<QList<SQLiteValue>> result = readAll(path, "PRAGMA integrity_check");
    result += readAll(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name");
    result += readAll(path, "SELECT id, a FROM t ORDER BY id");
    return result;
}

} // namespace

// Runs three kinds of lock against three kinds of write, nine pairs in all, with one writer. Each
// pair must fail with the same sentence and leave the state captured at the start.
TEST(DatabaseWriterBusy, EveryWriteFailsWithTheLockSentenceAndLeavesTheFileAsItWas) {
    test::TemporaryDatabases dbs;
    const QString path = dbs.create(QStringLiteral("busy.sqlite"),
                                    "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT);"
                                    "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
    TableSchema schema;
    schema.object = DatabaseObject{QStringLiteral("t"), QStringLiteral("table"), QString()};
    schema.columns = {DatabaseColumn{QStringLiteral("id"), QStringLiteral("INTEGER"), false, 1, std::nullopt, false},
                      DatabaseColumn{QStringLiteral("a"), QStringLiteral("TEXT"), false, 0, std::nullopt, false}};
    schema.identity = {QStringLiteral("id")};
    const DatabaseRow one{{SQLiteValue::integer(1), SQLiteValue::text("one")}, {SQLiteValue::integer(1)}};
    const QList<QList<SQLiteValue>> before = state(path);
    ASSERT_EQ(before.first(), QList<SQLiteValue>{SQLiteValue::text("ok")});

    DatabaseWriter writer;
    // Unlocked once, outside the loops, so the last edit shows that the same writer survived all
    // nine failures.
    writer.unlock(path).waitForFinished();

    struct Hold {
        const char* name;
        const char* script; // run on another connection, which keeps its transaction open
    };
    // A plain BEGIN takes no lock by itself. In the last entry the SELECT takes the read lock, and
    // the open transaction keeps it after the query has finished.
    const Hold holds[] = {
        {"write lock", "BEGIN IMMEDIATE;"},
        {"exclusive lock", "BEGIN EXCLUSIVE;"},
        // The writer gets its write lock but can never commit while the reader reads.
        {"open read", "BEGIN; SELECT count(*) FROM t;"},
    };
    struct Write {
        const char* name;
        std::function<void(const QString& backups)> run;
    };
    const Write writes[] = {
        {"apply", [&](const QString&) { finishedResult(writer.apply(schema, {{one, QStringLiteral("a"), SQLiteValue::text("new"), {}}})); }},
        {"remove", [&](const QString&) { writer.remove(schema, {one}).waitForFinished(); }},
        {"modifySchema",
         [&](const QString& backups) {
             // If this rename went through, the later state() call would fail as well, because it
             // selects from t.
             finishedResult(writer.modifySchema(SchemaChange::renameTable(QStringLiteral("t"), QStringLiteral("u")), backups));
         }},
    };

    for (const Hold& hold : holds) {
        for (const Write& write : writes) {
            SCOPED_TRACE(std::string(hold.name) + " / " + write.name);
            // Gives each pair a folder of its own, for example "Backups-writ-apply", so files left
            // by one pair are not counted against another.
            const QString backups = dbs.path(QStringLiteral("Backups-%1-%2").arg(QLatin1String(hold.name).first(4),
                                                                                QLatin1String(write.name)));
            const auto other = test::openWritable(path);
            test::runScript(other, hold.script);

            const DatabaseError error = test::expectThrow<DatabaseError>([&] { write.run(backups); });
            // 5 is SQLITE_BUSY.
            EXPECT_EQ(error.primaryCode(), 5) << error.detail().toStdString();
            // The sentence shows SQLite's words, never the program's own statement that met the lock.
            EXPECT_EQ(error.errorDescription().toStdString(), std::string(busySentence) + "database is locked");

            // The lock must go before state() reads the file, since an exclusive lock would keep
            // that reader out too.
            test::runScript(other, "ROLLBACK;");
            EXPECT_EQ(state(path), before);
            // A rollback journal still lying here would mean that the failed write had not ended
            // its transaction.
            EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-journal")));
            // Nothing half-made in the backup folder: at most whole backups of the state before.
            for (const QString& name : QDir(backups).entryList(QDir::Files | QDir::Hidden)) {
                // Hidden files are listed too, so a dot-named leftover would be caught. For a
                // folder that was not created the list is empty and nothing is checked.
                const QString backup = backups + u'/' + name;
                EXPECT_TRUE(recoveryBackups(backups).contains(backup)) << name.toStdString();
                EXPECT_EQ(state(backup), before) << name.toStdString();
            }
        }
    }

    // The writer was left usable.
    finishedResult(writer.apply(schema, {{one, QStringLiteral("a"), SQLiteValue::text("after"), {}}}));
    // The row `one` still holds the value 'one' for a, so this edit passes its guard only because
    // none of the failed writes changed the cell.
    EXPECT_EQ(readAll(path, "SELECT a FROM t WHERE id = 1"), QList<QList<SQLiteValue>>{{SQLiteValue::text("after")}});
}
