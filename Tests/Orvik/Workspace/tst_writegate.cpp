#include "Orvik/Query/QueryModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Database/DatabaseWriter.h"
#include "OrvikCore/Database/SQLiteValue.h"
#include "OrvikCore/Database/SchemaChange.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace orvik;

namespace {

const char* const itemsScript = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                "INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c');";

// Everything a file holds that a write entry could change, as one text.
QString contents(const QString& path) {
    return test::readValue(path, QByteArrayLiteral("SELECT group_concat(id || '=' || name, ',') || ' / ' || "
                                                   "(SELECT group_concat(name) FROM sqlite_schema) FROM items"))
        .display();
}

enum class State { locked, writing, snapshotTab, reopenNeeded, replacedFile };

// One way of writing: the window's own entries, each as the user reaches it.
using Entry = std::function<void(Workspace&)>;

} // namespace

Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(Entry)

class WriteGateTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int databases_ = 0;

private Q_SLOTS:
    void everyWriteEntryGetsTheSameAnswerInEveryGateState_data() {
        QTest::addColumn<State>("state");
        QTest::addColumn<Entry>("entry");
        const QList<std::pair<const char*, Entry>> entries{
            {"cell edit",
             [](Workspace& w) {
                 const std::optional<DatabaseRow> row = w.cachedRow(0);
                 QVERIFY(row);
                 w.apply({CellChange{*row, QStringLiteral("name"), SQLiteValue::text("z"), std::nullopt}},
                         std::nullopt, true);
             }},
            {"insert", [](Workspace& w) { w.insert({{QStringLiteral("name"), SQLiteValue::text("new")}}); }},
            {"delete",
             [](Workspace& w) {
                 w.confirmDelete = [](int) { return true; };
                 w.remove({*w.cachedRow(0)});
             }},
            {"schema change",
             [](Workspace& w) { w.modifySchema(SchemaChange::dropTable(QStringLiteral("items"))); }},
            {"query",
             [](Workspace& w) {
                 w.query().confirmDestructive = [] { return true; };
                 w.query().setSql(QStringLiteral("DELETE FROM items"));
                 w.query().run();
             }},
        };
        const QList<std::pair<const char*, State>> states{{"locked", State::locked},
                                                         {"writing", State::writing},
                                                         {"snapshot tab", State::snapshotTab},
                                                         {"reopen needed", State::reopenNeeded},
                                                         {"replaced file", State::replacedFile}};
        for (const auto& [stateName, state] : states) {
            for (const auto& [entryName, entry] : entries)
                QTest::addRow("%s, %s", stateName, entryName) << state << entry;
        }
    }

    // Whatever the entry, a window that may not write writes nothing: neither the file it
    // opened nor a file put in its place changes, and it is not left writing.
    void everyWriteEntryGetsTheSameAnswerInEveryGateState() {
        QFETCH(State, state);
        QFETCH(Entry, entry);
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        QVERIFY(test::runScript(path, itemsScript));
        const QString original = path + QStringLiteral(".original");
        QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(original).constData()) == 0);
        const QString before = contents(path);

        std::shared_ptr<SnapshotLease> lease;
        if (state == State::snapshotTab)
            lease = std::make_shared<SnapshotLease>(Snapshot(), path, FileLock::adopt(-1, true));
        Workspace workspace(test::windowServices(), lease);
        workspace.open(path);
        QTRY_VERIFY(workspace.session() && workspace.schema() && workspace.cachedRow(0) && !workspace.busy());
        if (state != State::locked && state != State::snapshotTab) {
            workspace.toggleLock();
            QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        }
        WriteTicket held;
        if (state == State::writing)
            held = workspace.gate().hold();
        if (state == State::reopenNeeded || state == State::replacedFile) {
            const QString other = dir_.filePath(QStringLiteral("other-%1.sqlite").arg(databases_));
            QVERIFY(test::runScript(other, itemsScript));
            QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
            if (state == State::reopenNeeded)
                QTRY_VERIFY(workspace.liveDatabase().requiresReopen());
        }
        const bool writingBefore = workspace.writing();

        entry(workspace);
        QVERIFY(test::handlePostedEvents());
        QTRY_VERIFY(!workspace.query().busy());

        QCOMPARE(workspace.writing(), writingBefore);
        held.release();
        // Whatever the entry set going has ended once the window is closed.
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
        QCOMPARE(contents(path), before);
        QCOMPARE(contents(original), before);
    }

    // The gate answered for the file the window opened; the query's own connection opens the path
    // later. A file put there in between is not written.
    void aQueryWritesOnlyToTheFileTheWindowOpened() {
        const QString path = dir_.filePath(QStringLiteral("query.sqlite"));
        QVERIFY(test::runScript(path, itemsScript));
        Workspace workspace(test::windowServices());
        // The window's samples of its file notice the replacement too and end the query on their
        // own, with the notice in place of the query's failure, whenever one falls before the
        // query's connection has opened (a slow disk makes that likely). Sampled only once, at the
        // opening, the window leaves the query's own check of the file to answer.
        workspace.liveDatabase().setInterval(std::chrono::hours(1));
        workspace.open(path);
        QTRY_VERIFY(workspace.session() && workspace.schema() && !workspace.busy());
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());

        const QString other = dir_.filePath(QStringLiteral("query-other.sqlite"));
        QVERIFY(test::runScript(other, itemsScript));
        const QString before = contents(other);
        workspace.query().setSql(QStringLiteral("INSERT INTO items(name) VALUES ('written')"));
        workspace.query().run();
        QVERIFY(workspace.query().busy());
        QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        QTRY_VERIFY(!workspace.query().busy());
        QCOMPARE(contents(path), before);
        QCOMPARE(workspace.error(), std::optional<QString>(QStringLiteral(
                                        "Database file moved, removed or replaced. Reopen to continue.")));
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }
};

ORVIK_QTEST_MAIN(WriteGateTest)

#include "tst_writegate.moc"
