/*
 * Runs a PluginHistoryModel against real SQLite files and checks the pages, selection, marks,
 * errors and recovery leases it publishes. Each test builds a History, writes entries straight
 * into its store, and then opens the model on a file's path. Loads finish through the event loop,
 * so a test waits for busy() to drop before it reads a result, while effects that must be
 * immediate are checked before that wait. The History has to outlive the model, because the model
 * gets a pointer that does not own the manager.
 */
#include "Orvik/Plugins/Common/PluginSheetPlugins.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "OrvikCore/Plugins/Runtime/PluginHistoryDatabase.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFileInfo>
#include <QTest>

#include <cstdio>

using namespace orvik;
using namespace orvik::test;

namespace {

// A plugin manager whose history the test writes directly, over real database files.
struct History : ManagerRoots {
    // Declared before the snapshot service, whose initializer takes a path inside this folder;
    // members are initialized in declaration order.
    QTemporaryDir files;
    std::shared_ptr<SnapshotService> snapshots =
        std::make_shared<SnapshotService>(files.filePath(QStringLiteral("snapshots")));

    // Built with the aliasing constructor from an empty owner, so it points at the manager but
    // keeps nothing alive. The fixture's own manager member stays the owner, and a model holding
    // this pointer must be gone before the History is.
    std::shared_ptr<PluginManager> shared() const { return {std::shared_ptr<PluginManager>(), manager.get()}; }
    PluginHistoryDatabase& store() { return *core().historyStore; }

    // A new database file named `name`, by its clean, canonical path.
    QString database(const QString& name) {
        // The SQL runs first because canonicalFilePath() gives an empty string for a file that
        // does not exist yet.
        const QString path = files.filePath(name);
        runSQL(path, "CREATE TABLE t(a);");
        return QFileInfo(path).canonicalFilePath();
    }
    // A finished entry for the write of `operation` to `path`.
    PluginHistoryEntry record(const QString& path, const QString& operation, bool committed = true,
                              std::optional<std::int64_t> rows = std::nullopt,
                              std::optional<Snapshot> snapshot = std::nullopt) {
        // The returned entry is the one begin() gave, so callers use it for its id and not for the
        // outcome that finish() stores afterwards.
        PluginHistoryEntry entry = store().begin(QStringLiteral("com.example.history"), operation, path, snapshot);
        store().finish(entry, committed, rows);
        return entry;
    }
};

QStringList operations(const QList<PluginHistoryEntry>& entries) {
    QStringList names;
    for (const PluginHistoryEntry& entry : entries)
        names.append(entry.operation);
    return names;
}

// The second argument is a count, not a lower bound: numbered(99, 50) runs from "op 99" to "op
// 50", and numbered(49, 49) from "op 49" to "op 1".
QStringList numbered(int from, int down) {
    QStringList names;
    for (int n = from; n > from - down; --n)
        names.append(QStringLiteral("op %1").arg(n));
    return names;
}

} // namespace

class PluginHistoryModelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Pages of 50, newest first, of the one file only; a full page lets an older one follow, a
    // shorter page is the last; "Latest" is the newest page again.
    void pagesGoBackFiftyAtATime() {
        History history;
        const QString path = history.database(QStringLiteral("a.sqlite"));
        const QString other = history.database(QStringLiteral("b.sqlite"));
        // 99 entries make one full page and one of 49, just short of full. The entry for the other
        // file is written after number 60, inside the range of the newest page (99 to 50), so it
        // would show up there if the path were not part of the query.
        for (int n = 1; n <= 99; ++n) {
            history.record(path, QStringLiteral("op %1").arg(n));
            if (n == 60)
                history.record(other, QStringLiteral("elsewhere"));
        }
        PluginHistoryModel model(history.shared());
        model.open(path);
        // The load is already reported before the event loop has run once, which is what makes the
        // wait on the next line meaningful.
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
        QCOMPARE(operations(model.entries()), numbered(99, 50));
        QVERIFY(model.hasOlder());

        // Something must be selected first, or the check that older() clears the selection would
        // pass without proving anything.
        model.setSelected(model.entries().first().id);
        QVERIFY(model.selection());
        model.older();
        QVERIFY(!model.selected()); // a load clears the selection at once
        QTRY_VERIFY(!model.busy());
        QCOMPARE(operations(model.entries()), numbered(49, 49));
        QVERIFY(!model.hasOlder());
        // On the last page this starts no load, so busy() is checked directly and not waited for.
        model.older();
        QVERIFY(!model.busy());

        // load() goes to the newest page from wherever the model stands, here from the second
        // page.
        model.load();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(operations(model.entries()), numbered(99, 50));

        // A file nothing wrote to has an empty page with nothing older.
        model.open(history.database(QStringLiteral("c.sqlite")));
        QTRY_VERIFY(!model.busy());
        QVERIFY(model.entries().isEmpty());
        QVERIFY(!model.hasOlder());
    }

    // Entries written to an earlier file at the same path are marked; a failing identity test is
    // not an error.
    void entriesOfAReplacedFileAreMarked() {
        History history;
        const QString path = history.database(QStringLiteral("a.sqlite"));
        const PluginHistoryEntry before = history.record(path, QStringLiteral("before"));
        const QString replacement = history.database(QStringLiteral("new.sqlite"));
        // std::rename puts the new file over the old one in a single step, which QFile::rename
        // would refuse while the target exists. The path stays the same while the file behind it
        // is now another one.
        QCOMPARE(std::rename(qPrintable(replacement), qPrintable(path)), 0);
        const PluginHistoryEntry after = history.record(path, QStringLiteral("after"));

        PluginHistoryModel model(history.shared());
        model.open(path);
        QTRY_VERIFY(!model.busy());
        QCOMPARE(operations(model.entries()), (QStringList{QStringLiteral("after"), QStringLiteral("before")}));
        // Both entries carry the same path and both are listed; only the one written before the
        // rename is marked.
        QCOMPARE(model.changedSources(), QSet<QUuid>{before.id});
        QVERIFY(!model.error());
    }

    void openingARecoverySnapshot_data() {
        QTest::addColumn<QString>("gone");
        QTest::addColumn<QString>("expected");
        // An empty expected text stands for success and picks the first branch of the test.
        QTest::newRow("stored") << QString() << QString();
        QTest::newRow("entry pruned") << QStringLiteral("entry")
                                      << QStringLiteral("This history entry is no longer stored. Its recovery "
                                                        "snapshot may still be listed in Snapshots.");
        // The text in this row only has to be non-empty so that the failure branch runs. The
        // message compared there is the one the service itself gives, fetched during the test.
        QTest::newRow("snapshot deleted") << QStringLiteral("snapshot") << QStringLiteral("(the snapshot service's refusal)");
    }
    // Success hands the lease on; a failure is the error line and leaves the page as it was.
    void openingARecoverySnapshot() {
        QFETCH(QString, gone);
        QFETCH(QString, expected);
        History history;
        const QString path = history.database(QStringLiteral("a.sqlite"));
        const Snapshot snapshot = finishedResult(history.snapshots->create(path, QStringLiteral("before import")));
        const PluginHistoryEntry entry = history.record(path, QStringLiteral("Import"), true, 2, snapshot);
        PluginHistoryModel model(history.shared());
        model.open(path);
        QTRY_VERIFY(!model.busy());
        model.setSelected(entry.id);
        QCOMPARE(model.selection().value_or(PluginHistoryEntry()).id, entry.id);

        // The row goes after the page was loaded, so the model still shows and selects the entry
        // and can notice the loss only when openRecovery() looks it up.
        if (gone == u"entry")
            runSQL(history.store().file(), "DELETE FROM operations;");
        std::optional<QString> serviceFailure;
        if (gone == u"snapshot") {
            finishedResult(history.snapshots->deleteSnapshot(snapshot));
            // Asking the service directly yields its own refusal, so the model must pass that text
            // on unchanged and its wording is not fixed here.
            serviceFailure = failureOf(history.snapshots->open(snapshot));
        }
        std::shared_ptr<SnapshotLease> handed;
        // The callback writes to a local by reference; the lease must have arrived by the time
        // busy() drops, since it is checked right after the wait.
        model.openRecovery(history.snapshots, [&](std::shared_ptr<SnapshotLease> lease) { handed = std::move(lease); });
        QVERIFY(model.busy());
        QTRY_VERIFY(!model.busy());
        if (expected.isEmpty()) {
            QVERIFY2(!model.error(), qPrintable(model.error().value_or(QString())));
            QVERIFY(handed);
            QCOMPARE(handed->snapshot().id, snapshot.id);
        } else {
            QVERIFY(!handed);
            QCOMPARE(model.error(), serviceFailure ? serviceFailure : expected);
            // The entry stays listed even when its stored row was deleted, because a failed
            // opening does not reload the page.
            QCOMPARE(model.entries().size(), 1);
        }
    }

    // Without a snapshot there is nothing to open.
    void anEntryWithoutSnapshotOpensNothing() {
        History history;
        const QString path = history.database(QStringLiteral("a.sqlite"));
        const PluginHistoryEntry entry = history.record(path, QStringLiteral("Edit"));
        PluginHistoryModel model(history.shared());
        model.open(path);
        QTRY_VERIFY(!model.busy());
        model.setSelected(entry.id);
        bool called = false;
        model.openRecovery(history.snapshots, [&](std::shared_ptr<SnapshotLease>) { called = true; });
        // No work may start at all, so busy() is read at once, without giving the event loop a
        // turn.
        QVERIFY(!model.busy());
        QVERIFY(!called);
    }

    // A page still loading when the sheet closes is never shown, not even after the sheet opens
    // again for another file.
    void aLatePageAfterCloseIsDropped() {
        History history;
        const QString first = history.database(QStringLiteral("a.sqlite"));
        const QString second = history.database(QStringLiteral("b.sqlite"));
        history.record(first, QStringLiteral("first file"));
        history.record(second, QStringLiteral("second file"));
        PluginHistoryModel model(history.shared());
        model.open(first);
        QVERIFY(model.busy());
        // Closing drops the busy state and the source immediately, although the request for the
        // first file was started and not waited for.
        model.close();
        QVERIFY(!model.busy());
        QVERIFY(!model.source());
        // Everything published from here on.
        QStringList published;
        // Connected after close(), so the signals of closing itself are not recorded. Each
        // emission adds one string, so even an extra emission with an empty page would lengthen
        // the list.
        connect(&model, &PluginHistoryModel::entriesChanged, this,
                [&] { published.append(operations(model.entries()).join(u',')); });
        connect(&model, &PluginHistoryModel::errorChanged, this,
                [&] { published.append(QStringLiteral("error: ") + model.error().value_or(QString())); });
        model.open(second);
        QTRY_VERIFY(!model.busy());
        // Exactly one publication is allowed: the page of the second file. A late page of the
        // first one, or an error from its abandoned load, would add another string.
        QCOMPARE(published, QStringList{QStringLiteral("second file")});
    }
};

ORVIK_QTEST_MAIN(PluginHistoryModelTest)
#include "tst_pluginhistorymodel.moc"
