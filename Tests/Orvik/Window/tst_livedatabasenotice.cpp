#include "Orvik/Window/LiveDatabaseNotice.h"

#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDir>
#include <QFrame>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>
#include <memory>

using namespace orvik;

namespace {

const QString changedText = QStringLiteral("Database files changed. Refresh to see current data.");
const QString replacedText = QStringLiteral("Database file moved, removed or replaced. Reopen to continue.");

QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

} // namespace

class LiveDatabaseNoticeTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int databases_ = 0;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<WorkspaceView> view_;

    QString makeDatabase(const char* script) {
        const QString path = dir_.filePath(QStringLiteral("%1.sqlite").arg(++databases_));
        [&] { QVERIFY(test::runScript(path, script)); }();
        return path;
    }

    // A window over `path` with its table "items" loaded, and the first sample of the file taken.
    LiveDatabaseNotice& openNotice(const QString& path) {
        workspace_ = std::make_unique<Workspace>();
        view_ = std::make_unique<WorkspaceView>(*workspace_);
        view_->resize(1000, 560);
        view_->show();
        workspace_->open(path);
        [&] { QTRY_VERIFY(!workspace_->objects().isEmpty()); }();
        workspace_->select(QStringLiteral("items"));
        [&] {
            QTRY_VERIFY(workspace_->schema() && !workspace_->busy());
            QTRY_VERIFY(workspace_->liveDatabase().observation().has_value());
        }();
        return *view_->liveDatabaseNotice();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void cleanup() {
        view_.reset();
        if (workspace_) {
            workspace_->close();
            QTRY_VERIFY(workspace_->closed().isFinished());
        }
        workspace_.reset();
    }

    void changedFileShowsRefreshAndRefreshingHidesTheNotice() {
        const QString path = makeDatabase("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                          "INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        // Rollback journal, nothing changed: no notice at all.
        QVERIFY(!notice.isVisible());
        QVERIFY(!notice.hasContent());

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('second');"));
        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), changedText, 5000);
        QVERIFY(notice.isVisible());
        QVERIFY(!notice.walButton()->isVisible());
        QVERIFY(notice.actionButton()->isVisible());
        QCOMPARE(notice.actionButton()->text(), QStringLiteral("Refresh"));
        QVERIFY(notice.actionButton()->isEnabled());
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("live-database-notice-changed.png"))));

        QTest::mouseClick(notice.actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!notice.isVisible());
        QTRY_COMPARE(workspace_->rowCount(), 2);
        QVERIFY(notice.message().isEmpty());
    }

    void refreshIsDisabledWhileADraftExists() {
        const QString path = makeDatabase("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
        LiveDatabaseNotice& notice = openNotice(path);
        workspace_->toggleLock();
        QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
        workspace_->startDraft();
        QVERIFY(workspace_->draft().has_value());

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('elsewhere');"));
        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), changedText, 5000);
        QVERIFY(!notice.actionButton()->isEnabled());
        workspace_->cancelDraft();
        QVERIFY(notice.actionButton()->isEnabled());
    }

    void walFileShowsTheButtonAndItsDetails() {
        const QString path = makeDatabase("PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, "
                                          "name TEXT); INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        QTRY_VERIFY(notice.walButton()->isVisible());
        // The window's own first read makes the "-wal" and "-shm" files, which the watch may
        // count as a change; settle that first.
        QTest::qWait(1200);
        if (workspace_->liveDatabase().changed()) {
            workspace_->refresh();
            QTRY_VERIFY(!workspace_->liveDatabase().changed());
        }
        QVERIFY(notice.isVisible());
        QVERIFY(notice.message().isEmpty());
        QVERIFY(!notice.actionButton()->isVisible());
        QCOMPARE(notice.walButton()->toolTip(), QStringLiteral("Live database information"));

        QTest::mouseClick(notice.walButton(), Qt::LeftButton);
        QVERIFY(notice.detailsShown());
        QVERIFY(notice.detailsPopover()->isVisible());
        QStringList lines = notice.detailsLines();
        QCOMPARE(lines.value(0), QStringLiteral("Live database files"));
        QVERIFY2(lines.value(1).startsWith(QStringLiteral("WAL: ")), qPrintable(lines.value(1)));
        QCOMPARE(lines.value(2), QStringLiteral("Shared-memory file present"));
        QVERIFY(lines.last().startsWith(QStringLiteral("WAL files do not prove another app is writing.")));
        QVERIFY(notice.createSnapshotButton()->isEnabled());

        // Another program commits: the banner and the time of the change appear.
        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('second');"));
        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), changedText, 5000);
        QTRY_VERIFY(notice.detailsLines().value(3).startsWith(QStringLiteral("Files last changed ")));
        QVERIFY(notice.detailsPopover()->grab().save(screenshotPath(QStringLiteral("live-database-details.png"))));

        // "Create Snapshot…" closes the popover and opens the snapshots panel.
        QTest::mouseClick(notice.createSnapshotButton(), Qt::LeftButton);
        QVERIFY(!notice.detailsShown());
        QVERIFY(!notice.detailsPopover()->isVisible());
        QVERIFY(workspace_->snapshotsShown());
        workspace_->setSnapshotsShown(false);

        // Refreshing leaves only the "WAL" button.
        workspace_->refresh();
        QTRY_VERIFY(notice.message().isEmpty());
        QVERIFY(notice.isVisible());
        QVERIFY(notice.walButton()->isVisible());
    }

    void replacedFileAsksForAReopen() {
        const QString path = makeDatabase("PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, "
                                          "name TEXT); INSERT INTO items(name) VALUES ('first');");
        LiveDatabaseNotice& notice = openNotice(path);
        const QString replacement = dir_.filePath(QStringLiteral("replacement.sqlite"));
        QVERIFY(test::runScript(replacement, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"));
        QCOMPARE(std::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()), 0);

        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), replacedText, 5000);
        QCOMPARE(notice.actionButton()->text(), QStringLiteral("Reopen Read Only"));
        QVERIFY(notice.actionButton()->isEnabled());
        if (notice.walButton()->isVisible()) {
            notice.setDetailsShown(true);
            QVERIFY(!notice.createSnapshotButton()->isEnabled());
            notice.setDetailsShown(false);
        }
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("live-database-notice-replaced.png"))));

        QTest::mouseClick(notice.actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!workspace_->liveDatabase().requiresReopen());
        QTRY_VERIFY(notice.message().isEmpty());
    }
};

ORVIK_QTEST_MAIN(LiveDatabaseNoticeTest)
#include "tst_livedatabasenotice.moc"
