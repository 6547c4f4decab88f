/*
 * Checks what a Workspace tells its features about write access, outside changes, a replaced file
 * and closing, and that the plugin models follow its lock. Each test opens a database of its own
 * in a Workspace, drives it with toggleLock, a script run from outside or a rename over the file,
 * and lets the event loop run until the result shows. RecordingFeature turns the calls it gets
 * into words, so their order can be compared as a list. Each test closes its workspace and waits
 * for closed() to finish before the workspace is destroyed.
 */
#include "Orvik/Plugins/Automation/AutomationModel.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "Orvik/Plugins/Jobs/JobModel.h"
#include "Orvik/Plugins/Jobs/PluginRecordFormModel.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"
#include "Orvik/Plugins/Workspaces/PluginWorkspaceModel.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "Orvik/Transfer/TransferModel.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Document/WindowFeature.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace orvik;

namespace {

// A feature added to a window from outside: it only writes down what it hears.
class RecordingFeature : public WindowFeature {
public:
    // One word per call, in the order of the calls. A test that compares the whole list clears it
    // first, so that it holds only what its own steps caused.
    QStringList heard;
    bool busy = false;

    void accessChanged(WriteAccess access) override {
        // Each access other than writable and read-only is written down as "revoked".
        heard.append(access == WriteAccess::writable   ? QStringLiteral("writable")
                     : access == WriteAccess::readOnly ? QStringLiteral("read-only")
                                                       : QStringLiteral("revoked"));
    }
    void fileChanged() override { heard.append(QStringLiteral("changed")); }
    void fileReplaced() override { heard.append(QStringLiteral("replaced")); }
    void rowsReloaded() override { heard.append(QStringLiteral("reloaded")); }
    void close() override { heard.append(QStringLiteral("close")); }
    bool blocksUpdate() const override { return busy; }
};

} // namespace

class WindowFeatureTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the class, so each database needs a file name of its own: CREATE
    // TABLE fails where the table already exists.
    QTemporaryDir dir_;

    QString makeDatabase(const QString& name) {
        const QString path = dir_.filePath(name);
        // A failing QVERIFY does a plain return, which only a void function allows, hence the
        // lambda. The failure is recorded, but the path is still returned.
        [&] { QVERIFY(test::runScript(path, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);")); }();
        return path;
    }

    static void openAndSettle(Workspace& workspace, const QString& path) {
        workspace.open(path);
        // Opening finishes on later turns of the event loop. When the wait runs out, only this
        // helper returns; the test goes on with the failure recorded.
        QTRY_VERIFY(workspace.session() && workspace.schema() && !workspace.busy());
    }

private Q_SLOTS:
    void aRegisteredFeatureHearsTheWindowInOrder() {
        const QString path = makeDatabase(QStringLiteral("shop.sqlite"));
        // Declared before the workspace, which is handed a reference to it, so that it is
        // destroyed after the workspace.
        RecordingFeature feature;
        Workspace workspace(test::windowServices());
        workspace.registerFeatureForTesting(feature);
        openAndSettle(workspace, path);
        feature.heard.clear(); // opening closes what came before and loads the first rows

        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('from outside')"));
        // Locking again before the change is heard could put "read-only" ahead of "changed" and
        // break the order compared below.
        QTRY_VERIFY(feature.heard.contains(QStringLiteral("changed")));
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.unlocked() && !workspace.writing());

        // `busy` alters only the answer of blocksUpdate, which writes nothing down, so this step
        // leaves the list as it was.
        feature.busy = true;
        QVERIFY(workspace.blocksUpdateClosure());
        feature.busy = false;
        feature.setShown(true);
        workspace.close();
        // Checked without waiting: the sheet must be gone when close() returns, while the closing
        // itself may take longer.
        QVERIFY(!feature.shown()); // the window takes the feature's sheet away
        QTRY_VERIFY(workspace.closed().isFinished());
        // The whole list is compared, so a second "changed" or a "reloaded" would fail the test as
        // well.
        QCOMPARE(feature.heard, (QStringList{QStringLiteral("writable"), QStringLiteral("changed"),
                                             QStringLiteral("read-only"), QStringLiteral("close")}));
    }

    // Every plugin sheet that saves follows the window's lock: the palette's job panel, the plugin
    // workspace's job panel and record review, the automation chain's job and the import sheet.
    void pluginSavesFollowTheWindowsLock() {
        const QString path = makeDatabase(QStringLiteral("plugins.sqlite"));
        Workspace workspace(test::windowServices());
        openAndSettle(workspace, path);
        const auto writable = [&] {
            // Read afresh at each call and in a fixed order, so the index of a difference names
            // the model: 0 is the palette's job panel, 3 the automation chain's job, 4 the import
            // sheet.
            return QList<bool>{workspace.pluginJob().writable(), workspace.pluginWorkspaces().jobModel().writable(),
                               workspace.pluginWorkspaces().recordModel().review().writable(),
                               workspace.automation().jobModel().writable(), workspace.pluginImport().writable()};
        };
        // The window opens locked. The parentheses make five equal values, and the 5 must keep up
        // with the number of models listed above.
        QCOMPARE(writable(), QList<bool>(5, false));
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        QCOMPARE(writable(), QList<bool>(5, true));
        workspace.toggleLock();
        QTRY_VERIFY(!workspace.unlocked() && !workspace.writing());
        QCOMPARE(writable(), QList<bool>(5, false));
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    void aReplacedFileRevokesAccessBeforeTheFeatureHearsOfIt() {
        const QString path = makeDatabase(QStringLiteral("replaced.sqlite"));
        RecordingFeature feature;
        Workspace workspace(test::windowServices());
        workspace.registerFeatureForTesting(feature);
        openAndSettle(workspace, path);
        workspace.toggleLock();
        QTRY_VERIFY(workspace.unlocked() && !workspace.writing());
        // Drops the "writable" of the unlocking, so that the list starts with the replacement.
        feature.heard.clear();

        const QString other = makeDatabase(QStringLiteral("other.sqlite"));
        // std::rename puts the other file in place of an existing one, which QFile::rename refuses
        // to do. Both files lie in dir_, so the move stays within one file system.
        QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        QTRY_VERIFY(feature.heard.contains(QStringLiteral("replaced")));
        // The wait ends at "replaced", so a "revoked" that came later or not at all fails here.
        QCOMPARE(feature.heard, (QStringList{QStringLiteral("revoked"), QStringLiteral("replaced")}));
        QVERIFY(!workspace.unlocked());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }

    // A window closed while its writer was still opening never becomes writable.
    void closingWhileUnlockingLeavesTheWindowLocked() {
        const QString path = makeDatabase(QStringLiteral("closing.sqlite"));
        RecordingFeature feature;
        Workspace workspace(test::windowServices());
        workspace.registerFeatureForTesting(feature);
        openAndSettle(workspace, path);
        QList<bool> unlockedSeen;
        connect(&workspace, &Workspace::unlockedChanged, this, [&] { unlockedSeen.append(workspace.unlocked()); });
        workspace.toggleLock();
        // No turn of the event loop lies between the two calls, so the close arrives before the
        // window could handle the end of the unlocking.
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
        // Handles what is still posted, so that a late result of the unlocking would have shown
        // itself before the two checks that nothing came.
        QVERIFY(orvik::test::handlePostedEvents());
        QVERIFY(!feature.heard.contains(QStringLiteral("writable")));
        QVERIFY(unlockedSeen.isEmpty());
    }

    // Opening the file again drops what showed the old file; the sheets of work that goes on
    // (import, guided changes, plugin history) stay.
    void reopeningKeepsTheSheetsOfWorkThatGoesOn() {
        const QString path = makeDatabase(QStringLiteral("reopen.sqlite"));
        Workspace workspace(test::windowServices());
        openAndSettle(workspace, path);
        // Four sheets are shown: the first three must outlive the reopening, while the snapshots
        // sheet must go with the old file.
        workspace.transfer().setShown(true);
        workspace.setCleanupShown(true);
        workspace.pluginHistory().setShown(true);
        workspace.snapshots().setShown(true);
        const QString other = makeDatabase(QStringLiteral("reopen-other.sqlite"));
        QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        // The window learns of the replaced file through the event loop, so the reopening waits
        // until it has.
        QTRY_VERIFY(workspace.liveDatabase().requiresReopen());
        // Holding the old session keeps its address taken, so a new session cannot compare equal
        // to it by chance.
        const std::shared_ptr<DatabaseSession> before = workspace.session();
        workspace.reopenChangedDatabase();
        // Without the comparison to `before`, the wait could end at once on the state of the old
        // session.
        QTRY_VERIFY(workspace.session() && workspace.session() != before && workspace.schema() && !workspace.busy());
        QVERIFY(workspace.transfer().shown());
        QVERIFY(workspace.cleanupShown());
        QVERIFY(workspace.pluginHistory().shown());
        QVERIFY(!workspace.snapshots().shown());
        workspace.close();
        QTRY_VERIFY(workspace.closed().isFinished());
    }
};

ORVIK_QTEST_MAIN(WindowFeatureTest)

#include "tst_windowfeatures.moc"
