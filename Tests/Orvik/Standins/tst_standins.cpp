#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Query/QueryExecutor.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Plugins/PluginJobModel.h"
#include "Orvik/Plugins/PluginServices.h"
#include "Orvik/Preview/CellPreviewModel.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

#include <cerrno>
#include <memory>

using namespace orvik;

class StandinsTest : public QObject {
    Q_OBJECT

    // A task that runs until `gate` finishes.
    GuiTask waitFor(CancellationToken token, QFuture<void> gate) {
        Q_UNUSED(token);
        co_await whenDone(this, std::move(gate));
    }

private Q_SLOTS:
    void jobModelIsBusyWhileRunningOrSaving() {
        PluginJobModel model;
        int busyChanges = 0;
        connect(&model, &PluginJobModel::busyChanged, this, [&] { ++busyChanges; });
        const struct {
            PluginJobState state;
            bool busy;
        } cases[] = {{PluginJobState::running, true},  {PluginJobState::review, false},
                     {PluginJobState::saving, true},   {PluginJobState::succeeded, false},
                     {PluginJobState::failed, false},  {PluginJobState::cancelled, false},
                     {PluginJobState::idle, false}};
        for (const auto& entry : cases) {
            model.setState(entry.state);
            QCOMPARE(model.busy(), entry.busy);
        }
        QCOMPARE(busyChanges, 4);
    }

    void guidedChangesWriteOnlyWhileTheWindowAllowsIt() {
        GuidedChangeModel model;
        const auto& policy = *model.policy();
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::revoked); // the file must be reopened
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::readOnly); // locked, or a snapshot
        QVERIFY(!policy.enabled());
        model.accessChanged(WriteAccess::writable);
        QVERIFY(policy.enabled());

        const std::int64_t ticket = policy.ticket();
        model.setBusy(true);
        model.close();
        QVERIFY(!policy.enabled());
        QVERIFY(!model.busy()); // nothing was running
        bool refused = false;
        try {
            policy.check(ticket);
        } catch (const DatabaseError&) {
            refused = true;
        }
        QVERIFY(refused);
        refused = false;
        try {
            policy.check(policy.ticket()); // a ticket taken after the close never passes
        } catch (const DatabaseError&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void guidedChangesStayBusyUntilTheStoppedTaskEnds() {
        GuidedChangeModel model;
        QPromise<void> gate;
        gate.start();
        const GuiTask running = waitFor(CancellationToken(), gate.future());
        model.task = running;
        model.setBusy(true);
        model.close();
        QVERIFY(running.isCancelled());
        QVERIFY(model.busy());
        gate.finish();
        QTRY_VERIFY(!model.busy());
    }

    void cellPreviewShowsAQueryCellAndCloseClearsIt() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("a.sqlite"));
        {
            SQLiteConnection::Options options;
            options.readOnly = false;
            options.create = true;
            SQLiteConnection::open(path, options)->execute(QStringLiteral("CREATE TABLE t(x)"));
        }
        QueryExecutor executor;
        executor.open(path, true).waitForFinished();
        executor.start(QStringLiteral("SELECT 'hello' AS greeting"), std::nullopt).waitForFinished();

        CellPreviewModel model(PluginServices::manager());
        QCOMPARE(model.title(), QStringLiteral("Cell Preview"));
        model.loadQuery(executor, 0, 0, QStringLiteral("greeting"), path);
        QCOMPARE(model.title(), QStringLiteral("greeting"));
        QCOMPARE(model.source(), std::optional<QString>(path));
        QVERIFY(model.busy());
        QTRY_VERIFY(model.preview().has_value());
        QCOMPARE(model.preview()->text, std::optional<QString>(QStringLiteral("hello")));
        QVERIFY(!model.busy());

        // A cell outside the result: the failure is shown in the sheet.
        model.loadQuery(executor, 5, 0, QStringLiteral("greeting"), path);
        QVERIFY(!model.preview().has_value());
        QTRY_VERIFY(model.error().has_value());
        QVERIFY(!model.busy());

        // Closing raises the generation, drops the pending answer and clears the state.
        model.loadQuery(executor, 0, 0, QStringLiteral("greeting"), path);
        const std::uint64_t generation = model.generation();
        const GuiTask pending = model.task();
        model.close();
        QCOMPARE(model.generation(), generation + 1);
        QVERIFY(!model.busy());
        QVERIFY(!model.error().has_value());
        QTRY_VERIFY(!pending.isRunning());
        QVERIFY(!model.preview().has_value());
        QCOMPARE(model.title(), QStringLiteral("greeting"));
    }

    void snapshotLeaseClosesItsDescriptor() {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(descriptor >= 0);
        auto lease = std::make_shared<SnapshotLease>(Snapshot{QStringLiteral("Before import"), QDateTime()},
                                                     QStringLiteral("/nowhere/database.sqlite"), descriptor);
        auto copy = lease;
        lease.reset();
        QVERIFY(::fcntl(descriptor, F_GETFD) != -1); // still held
        copy.reset();
        QCOMPARE(::fcntl(descriptor, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }
};

ORVIK_QTEST_MAIN(StandinsTest)
#include "tst_standins.moc"
