#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Plugins/PluginJobModel.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QPromise>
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

};

ORVIK_QTEST_MAIN(StandinsTest)
#include "tst_standins.moc"
