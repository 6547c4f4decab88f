// The New Database window as the application delegate keeps it: File ▸ New Database… shows it in
// a frame of its own, a blank database made from it opens read-only in a database window, and a
// second creation under the same name is refused in the window.

#include "Orvik/Plugins/Apps/AppCreationModel.h"
#include "Orvik/Plugins/Apps/AppCreationView.h"
#include "Orvik/Plugins/Common/CollapsibleGroup.h"
#include "Orvik/Shell/AppDelegate.h"
#include "Orvik/Shell/DatabaseFrame.h"
#include "Orvik/Shell/MainMenu.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/Workspace/Workspace.h"
#include "OrvikCore/Plugins/Host/PluginAppService.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include <memory>

using namespace orvik;

namespace {

PluginAppCreationView* creationView(AppDelegate& delegate) {
    OrvikWindow* window = delegate.appCreationWindow();
    return window ? qobject_cast<PluginAppCreationView*>(window->content()) : nullptr;
}

// Answers the view's next save panel with `path`.
void chooseBlank(PluginAppCreationView& view, const QString& path) {
    view.blankButton()->click();
    QTRY_VERIFY(view.savePanel() && view.savePanel()->isVisible());
    view.savePanel()->selectFile(path);
    QMetaObject::invokeMethod(view.savePanel(), "accept");
}

// Where the New Database window does not stand as a new window does: its frame at `size`, centred
// on its screen's available area, and its content whole at its fixed width in the middle of it.
// One line per fault.
QStringList placementFaults(OrvikWindow* window, QSize size) {
    QStringList faults;
    DatabaseFrame* frame = window->frame();
    const QRect outer = frame->frameGeometry();
    const QRect available = frame->screen()->availableGeometry();
    if (frame->size() != size)
        faults << QStringLiteral("the frame is %1 by %2, not %3 by %4")
                      .arg(frame->width())
                      .arg(frame->height())
                      .arg(size.width())
                      .arg(size.height());
    if (outer != startingPlace(outer.size(), available))
        faults << QStringLiteral("the frame stands at %1, %2, not centred on the available area")
                      .arg(outer.x())
                      .arg(outer.y());
    const QWidget* content = window->content();
    if (content->width() != 620)
        faults << QStringLiteral("the content is %1 wide").arg(content->width());
    if (!window->rect().contains(content->geometry()) || content->height() < content->minimumHeight())
        faults << QStringLiteral("the content is cut");
    if (qAbs(content->geometry().center().x() - window->rect().center().x()) > 1)
        faults << QStringLiteral("the content stands at %1 across, not in the middle").arg(content->x());
    return faults;
}

} // namespace

class NewDatabaseWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppDelegate> delegate_;
    QStringList openErrors_;
    QStringList warnings_;

private Q_SLOTS:
    void cleanup() {
        if (delegate_) {
            for (int round = 0; round < 2; ++round) {
                for (OrvikWindow* window : delegate_->windows())
                    window->performClose();
            }
            QTRY_COMPARE(delegate_->closingCount(), 0);
        }
        delegate_.reset();
        openErrors_.clear();
        warnings_.clear();
    }

    void aBlankDatabaseOpensReadOnlyAndItsNameIsNeverTakenTwice() {
        QTemporaryDir folder;
        delegate_ = std::make_unique<AppDelegate>();
        AppDelegate& delegate = *delegate_;
        delegate.reportOpenError = [this](const QString& path, const std::exception_ptr& error, OrvikWindow*) {
            openErrors_.append(path + QStringLiteral(": ") + AppDelegate::describe(error));
        };
        delegate.reportCreationWarning = [this](const QString&, const QString& warning, OrvikWindow*) {
            warnings_.append(warning);
        };
        delegate.chooseFiles = [] { return QStringList(); };
        delegate.quitApplication = [] {};
        delegate.applicationDidFinishLaunching({QStringLiteral("orvik")});
        QCOMPARE(delegate.windows().size(), 1);
        OrvikWindow* welcome = delegate.windows().first();

        delegate.mainMenu()->item(MenuCommand::newDatabase)->trigger();
        PluginAppCreationView* view = creationView(delegate);
        QVERIFY(view);
        OrvikWindow* window = delegate.appCreationWindow();
        QCOMPARE(window->title(), QStringLiteral("New Database"));
        QVERIFY(window->frame() && window->frame()->isVisible() && !window->frame()->acceptsTabs());
        QVERIFY(!delegate.windows().contains(window));
        // It starts centred on its screen at 1050 by 680, as every new window does.
        QStringList faults = placementFaults(window, QSize(1050, 680));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        PluginAppCreationModel& model = delegate.appCreator();
        QVERIFY(model.policy()->enabled());
        // No update is installed while the window's listing runs; one may be once it has ended.
        QVERIFY(model.busy() && !delegate.canInstallUpdate());
        QTRY_VERIFY(!model.busy());
        QTRY_VERIFY(model.activeOperations() == 0);
        QVERIFY(delegate.canInstallUpdate());
        test::saveScreenshot(window->frame(), QStringLiteral("new-database-window.png"));

        const QString path = folder.filePath(QStringLiteral("a.sqlite"));
        chooseBlank(*view, path);
        // The window goes, and the new file opens in the welcome window's place.
        QTRY_VERIFY(delegate.model(welcome) && delegate.model(welcome)->session());
        QVERIFY(!window->frame()->isVisible());
        QVERIFY(!model.policy()->enabled());
        QCOMPARE(welcome->representedPath(), path);
        QCOMPARE(delegate.windows().size(), 1);
        QVERIFY(!delegate.model(welcome)->unlocked());
        QVERIFY(openErrors_.isEmpty() && warnings_.isEmpty());
        QCOMPARE(test::firstValue(path, "PRAGMA user_version"), QStringLiteral("0"));
        QCOMPARE(test::firstValue(path, "SELECT count(*) FROM sqlite_schema"), QStringLiteral("0"));
        for (const QString& name : QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System))
            QVERIFY2(!name.startsWith(QString::fromLatin1(PluginAppService::stagingPrefix)), qPrintable(name));

        // The same window again, the same name again.
        delegate.createAppDatabase();
        QCOMPARE(creationView(delegate), view);
        QVERIFY(window->frame()->isVisible() && model.policy()->enabled());
        QTRY_VERIFY(!model.busy());
        chooseBlank(*view, path);
        QTRY_VERIFY(view->errorLabel()->isVisible());
        QCOMPARE(view->errorLabel()->text(), QStringLiteral("Destination or companion file exists. Choose a new "
                                                            "filename; app creation never replaces files."));
        const QColor ink = view->errorLabel()->palette().color(QPalette::WindowText);
        QVERIFY(ink.red() > 150 && ink.green() < 130 && ink.blue() < 130);
        QVERIFY(window->frame()->isVisible());
        QCOMPARE(delegate.modelCount(), 1);
        faults = placementFaults(window, QSize(1050, 680));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        test::saveScreenshot(window->frame(), QStringLiteral("new-database-window-refused.png"));

        // Made as small as its content lets it and centred, the window grows with its content
        // when the plugin list opens, and stays centred.
        DatabaseFrame* frame = window->frame();
        frame->resize(frame->minimumSize());
        frame->centreOnScreen();
        const QSize least = frame->size();
        view->pluginsGroup()->setExpanded(true);
        QTRY_VERIFY(frame->height() > least.height());
        QTRY_VERIFY(window->height() >= view->minimumHeight());
        faults = placementFaults(window, QSize(least.width(), frame->height()));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        test::saveScreenshot(window->frame(), QStringLiteral("new-database-window-grown.png"));

        // Escape closes it: writes are off, and what it showed is gone.
        window->frame()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window->frame()));
        QTest::keyClick(view, Qt::Key_Escape);
        QVERIFY(!window->frame()->isVisible());
        QVERIFY(!model.policy()->enabled());
        QVERIFY(!model.error() && model.plugins().isEmpty());
        QCOMPARE(delegate.appCreationWindow(), window);
    }

    // A creation's warning is said over the window of the new file, which opened as any other;
    // the window's close button only hides it until the next use.
    void aWarningOfACreationIsShownOverTheNewFilesWindow() {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("made.sqlite"));
        QVERIFY(test::runScript(path, "PRAGMA user_version = 0;"));
        delegate_ = std::make_unique<AppDelegate>();
        AppDelegate& delegate = *delegate_;
        QList<OrvikWindow*> over;
        delegate.reportCreationWarning = [this, &over](const QString& file, const QString& warning,
                                                       OrvikWindow* window) {
            warnings_.append(file + QStringLiteral(": ") + warning);
            over.append(window);
        };
        delegate.quitApplication = [] {};
        delegate.applicationDidFinishLaunching({QStringLiteral("orvik")});
        delegate.createAppDatabase();
        OrvikWindow* window = delegate.appCreationWindow();
        QTRY_VERIFY(!delegate.appCreator().busy());

        window->performClose();
        QVERIFY(!window->frame()->isVisible());
        QCOMPARE(delegate.appCreationWindow(), window);
        QVERIFY(!delegate.appCreator().policy()->enabled());
        delegate.createAppDatabase();
        QVERIFY(window->frame()->isVisible());

        delegate.appCreator().didCreate(path, QStringLiteral("Flushing failed."));
        QVERIFY(!window->frame()->isVisible());
        QCOMPARE(warnings_, QStringList{path + QStringLiteral(": Flushing failed.")});
        QCOMPARE(over.size(), 1);
        QVERIFY(over[0] && over[0] != window);
        QCOMPARE(over[0]->representedPath(), path);
        QVERIFY(delegate.model(over[0]));
    }
};

ORVIK_QTEST_MAIN(NewDatabaseWindowTest)
#include "tst_newdatabasewindow.moc"
