#include "Orvik/Window/LiveDatabaseNotice.h"

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Document/LiveDatabaseModel.h"
#include "Orvik/Info/DatabaseInfoModel.h"
#include "Orvik/Query/QueryModel.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Window/WorkspaceView.h"
#include "Orvik/Workspace/Workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>
#include <functional>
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

// Something the window does to its own file, whether it must be unlocked for it, and the test of
// its end.
struct OwnWork {
    std::function<void(Workspace&)> start;
    bool writes = true;
    std::function<bool(Workspace&)> done = [](Workspace& w) {
        return !w.writing() && !w.busy() && !w.query().busy();
    };
};

} // namespace

Q_DECLARE_METATYPE(OwnWork)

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

    // Waits until the window has sampled its file `count` more times.
    void waitForSamples(int count = 2) {
        QSignalSpy samples(&workspace_->liveDatabase(), &LiveDatabaseModel::sampled);
        QTRY_VERIFY_WITH_TIMEOUT(samples.size() >= count, 10000);
    }

    // Waits past two samples of the file and checks that the window shows no change of it.
    void expectNoChangeNotice(LiveDatabaseNotice& notice) {
        bool raised = false;
        const QMetaObject::Connection watch =
            connect(&workspace_->liveDatabase(), &LiveDatabaseModel::observationChanged, this,
                    [&] { raised = raised || workspace_->liveDatabase().changed(); });
        waitForSamples();
        disconnect(watch);
        QVERIFY(!workspace_->liveDatabase().changed());
        QVERIFY(!raised);
        QVERIFY(notice.message().isEmpty());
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

    // Neither reading nor writing through the window is a change of the file, whatever
    // connections the window opens and closes for it.
    void ownWorkRaisesNoNotice_data() {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<OwnWork>("work");
        const OwnWork edit{[](Workspace& w) {
            const DatabaseRow row = w.rowCache().rows().value(0);
            w.apply({CellChange{row, QStringLiteral("name"), SQLiteValue::text("edited"), std::nullopt}}, std::nullopt,
                    true);
        }};
        const OwnWork insert{[](Workspace& w) {
            w.insert(Workspace::Draft{{QStringLiteral("name"), SQLiteValue::text("new")}});
        }};
        const OwnWork remove{[](Workspace& w) {
            w.confirmDelete = [](int) { return true; };
            w.remove({w.rowCache().rows().value(0)});
        }};
        const OwnWork schema{[](Workspace& w) {
            NewColumn id;
            id.name = QStringLiteral("id");
            id.type = QStringLiteral("INTEGER");
            id.primaryKey = true;
            w.modifySchema(SchemaChange::createTable(QStringLiteral("fresh"), {id}));
        }};
        const auto query = [](const char* sql, bool writes) {
            return OwnWork{[sql](Workspace& w) {
                               w.query().setSql(QString::fromUtf8(sql));
                               w.query().run();
                           },
                           writes};
        };
        const OwnWork opening{[](Workspace&) {}, false};
        const OwnWork information{[](Workspace& w) { w.setDatabaseInfoShown(true); }, false, [](Workspace& w) {
                                      return w.databaseInfo().info().has_value() || w.databaseInfo().error();
                                  }};
        const OwnWork refresh{[](Workspace& w) { w.refresh(); }, false};
        for (const char* journal : {"DELETE", "WAL"}) {
            QTest::addRow("edit, %s", journal) << QByteArray(journal) << edit;
            QTest::addRow("insert, %s", journal) << QByteArray(journal) << insert;
            QTest::addRow("delete, %s", journal) << QByteArray(journal) << remove;
            QTest::addRow("schema change, %s", journal) << QByteArray(journal) << schema;
            QTest::addRow("query, %s", journal)
                << QByteArray(journal) << query("INSERT INTO items(name) VALUES ('typed')", true);
            QTest::addRow("opening, %s", journal) << QByteArray(journal) << opening;
            QTest::addRow("database information, %s", journal) << QByteArray(journal) << information;
            QTest::addRow("read query, %s", journal) << QByteArray(journal) << query("SELECT * FROM items", false);
            QTest::addRow("refresh, %s", journal) << QByteArray(journal) << refresh;
        }
    }

    void ownWorkRaisesNoNotice() {
        QFETCH(QByteArray, journal);
        QFETCH(OwnWork, work);
        const QString path = makeDatabase(QByteArray("PRAGMA journal_mode=" + journal +
                                                     "; CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                                                     "INSERT INTO items(name) VALUES ('first'), ('second');")
                                              .constData());
        LiveDatabaseNotice& notice = openNotice(path);
        if (work.writes) {
            workspace_->toggleLock();
            QTRY_VERIFY(workspace_->unlocked() && !workspace_->writing());
            // Opening and unlocking are the window's own work too.
            expectNoChangeNotice(notice);
        }

        work.start(*workspace_);
        QTRY_VERIFY(work.done(*workspace_));
        QVERIFY2(!workspace_->error(), qPrintable(workspace_->error().value_or(QString())));
        QVERIFY(!workspace_->databaseInfo().error());
        expectNoChangeNotice(notice);
        if (!work.writes) {
            const QString tag = QString::fromLatin1(QTest::currentDataTag()).toLower();
            test::saveScreenshots(view_.get(), QStringLiteral("live-database-after-") +
                                                   QString(tag).replace(QRegularExpression(QStringLiteral("[^a-z]+")),
                                                                        QStringLiteral("-")));
        }
        workspace_->setDatabaseInfoShown(false);

        // A write by another program still shows.
        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('elsewhere');"));
        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), changedText, 5000);
    }

    void leftOverWalCompanionsRaiseNoNotice() {
        // A program wrote to a WAL file and ended without closing it: its "-wal" still holds the
        // rows and its "-shm" describes a connection that is gone.
        const QString source = makeDatabase("PRAGMA journal_mode=WAL;");
        const QString path = dir_.filePath(QStringLiteral("left-over.sqlite"));
        {
            SQLiteConnection::Options options;
            options.readOnly = false;
            auto writer = SQLiteConnection::open(source, options);
            writer->execute(QByteArrayLiteral("PRAGMA wal_autocheckpoint = 0"));
            writer->execute(QByteArrayLiteral("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)"));
            writer->execute(QByteArrayLiteral("INSERT INTO items(name) VALUES ('first'), ('second')"));
            for (const char* suffix : {"", "-wal", "-shm"})
                QVERIFY(QFile::copy(source + QLatin1String(suffix), path + QLatin1String(suffix)));
        }
        QVERIFY(QFileInfo(path + QStringLiteral("-wal")).size() > 0);
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-shm")));

        LiveDatabaseNotice& notice = openNotice(path);
        QTRY_COMPARE(workspace_->rowCount(), 2);
        expectNoChangeNotice(notice);

        QVERIFY(test::runScript(path, "INSERT INTO items(name) VALUES ('elsewhere');"));
        QTRY_COMPARE_WITH_TIMEOUT(notice.message(), changedText, 5000);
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
        // The window's own first read makes the "-wal" and "-shm" files: no change of the file.
        expectNoChangeNotice(notice);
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
        // The window's connections keep the "-wal" file of the file it opened.
        QVERIFY(notice.walButton()->isVisible());
        notice.setDetailsShown(true);
        QVERIFY(!notice.createSnapshotButton()->isEnabled());
        notice.setDetailsShown(false);
        QVERIFY(view_->grab().save(screenshotPath(QStringLiteral("live-database-notice-replaced.png"))));

        QTest::mouseClick(notice.actionButton(), Qt::LeftButton);
        QTRY_VERIFY(!workspace_->liveDatabase().requiresReopen());
        QTRY_VERIFY(notice.message().isEmpty());
    }
};

ORVIK_QTEST_MAIN(LiveDatabaseNoticeTest)
#include "tst_livedatabasenotice.moc"
