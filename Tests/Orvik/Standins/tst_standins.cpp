/*
 * Checks that PluginJobModel counts as busy exactly while it is running or saving, and that it
 * announces changes of that answer, not changes of state.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/GuiTask.h"
#include "Orvik/Plugins/PluginJobModel.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "Orvik/Support/AppTestMain.h"

#include <QPromise>
#include <QTest>

#include <fcntl.h>

#include <cerrno>
#include <memory>

using namespace orvik;

class StandinsTest : public QObject {
    Q_OBJECT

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
        // The order matters for the count below, since a signal is expected only where busy
        // differs from the entry before.
        for (const auto& entry : cases) {
            model.setState(entry.state);
            QCOMPARE(model.busy(), entry.busy);
        }
        // Starting from idle: running, review, saving and succeeded each flip the answer, which
        // makes 4. Failed, cancelled and idle leave it false and add nothing.
        QCOMPARE(busyChanges, 4);
    }
};

ORVIK_QTEST_MAIN(StandinsTest)
#include "tst_standins.moc"
