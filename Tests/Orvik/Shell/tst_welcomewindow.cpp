/*
 * Checks the welcome window and the application's appearance setting with real widgets. Drops are
 * played by sending drag events straight to the window, and the resulting open requests are
 * counted with a signal spy. Appearance tests change the choice through the Appearance class, the
 * stored text or the window's button, then compare the stored value and the palette. Settings and
 * palette are shared by the whole process, so init() puts the choice back to system before each
 * test. The last test saves pictures of the window in several states.
 */
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Shell/WelcomeWindow.h"
#include "Orvik/Support/AppTestMain.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolBar>
#include <QUrl>

using namespace orvik;

namespace {

// Opens the same store on each call. QSettings objects for one location in a process see each
// other's changes at once, so a short-lived object here reads what Appearance has just written.
QSettings settings() { return QSettings(QStringLiteral("Orvik"), QStringLiteral("Orvik")); }

// Pictures go beside the test program. mkpath() also succeeds when the folder already exists, so
// repeated runs overwrite the earlier pictures.
QString screenshotPath(const QString& name) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

// Keeps the two answers apart, because a window could refuse the drag on entry and still accept
// the drop, or the reverse.
struct DropResult {
    bool enterAccepted = false;
    bool dropAccepted = false;
};

// Drags `data` onto the window and lets go, as the desktop would.
DropResult drop(QWidget& target, QMimeData& data) {
    // Both events are sent whatever the first answer is. A desktop would not deliver a drop after
    // a refused entry, but sending it anyway tests the drop handler's own refusal. sendEvent()
    // returns after the handler has run, so acceptance can be read directly.
    DropResult result;
    const QPoint point = target.rect().center();
    QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    result.enterAccepted = enter.isAccepted();
    QDropEvent dropped(QPointF(point), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &dropped);
    result.dropAccepted = dropped.isAccepted();
    return result;
}

QString storedAppearance() { return settings().value(QStringLiteral("Appearance")).toString(); }

} // namespace

class WelcomeWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir files_;
    // The window colour before any test has chosen an appearance; going back to system must
    // restore exactly this colour.
    QColor desktopWindow_;

    // Creates an empty file, or empties an existing one, and returns its path. The helper returns
    // a value, so it cannot use QVERIFY, which returns without one; qFatal stops the run instead.
    QString file(const QString& name) {
        const QString path = files_.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot create %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    void initTestCase() { desktopWindow_ = QGuiApplication::palette().color(QPalette::Window); }

    // Runs before each test function and each data row, so a choice left behind by a test that
    // failed halfway does not reach the next one.
    void init() { Appearance::set(Appearance::Choice::system); }

    void droppingFilesRequestsOnlyTheFirst() {
        WelcomeWindow window;
        QSignalSpy spy(&window, &WelcomeWindow::openRequested);
        // The extension is no business of the window: a text file goes through as well.
        const QStringList paths{file(QStringLiteral("notes.txt")), file(QStringLiteral("b.sqlite")),
                                file(QStringLiteral("c.sqlite"))};
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(paths[0]), QUrl::fromLocalFile(paths[1]), QUrl::fromLocalFile(paths[2])});
        const DropResult result = drop(window, data);
        QVERIFY(result.enterAccepted);
        QVERIFY(result.dropAccepted);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toStringList(), QStringList{paths[0]});
        // Gives a second request, for b.sqlite or c.sqlite, the chance to arrive before the count
        // is checked again.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1);
    }

    void dropsWithoutALocalFileAreRefused_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QString>("text");
        QTest::newRow("web address") << QList<QUrl>{QUrl(QStringLiteral("https://example.com/a.sqlite"))} << QString();
        // The first address alone decides: a local file further back does not rescue the drop,
        // just as it would not be opened in a drop of local files.
        QTest::newRow("remote first, local second")
            << QList<QUrl>{QUrl(QStringLiteral("sftp://host/a.sqlite")), QUrl::fromLocalFile(QStringLiteral("/tmp/b.sqlite"))}
            << QString();
        // Text that looks like a path is still text, not a file address, and must be refused.
        QTest::newRow("plain text") << QList<QUrl>{} << QStringLiteral("/tmp/a.sqlite");
        QTest::newRow("nothing") << QList<QUrl>{} << QString();
    }

    void dropsWithoutALocalFileAreRefused() {
        QFETCH(QList<QUrl>, urls);
        QFETCH(QString, text);
        WelcomeWindow window;
        QSignalSpy spy(&window, &WelcomeWindow::openRequested);
        QMimeData data;
        // Empty columns are left out of the data altogether, so the "nothing" row carries no
        // format at all instead of an empty list or string.
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        const DropResult result = drop(window, data);
        QVERIFY(!result.enterAccepted);
        QVERIFY(!result.dropAccepted);
        // A request could still be queued, so the events are handled before the count of zero
        // means anything.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0);
    }

    void theOpenButtonShowsThePanelAndPassesItsChoice() {
        WelcomeWindow window;
        window.show();
        window.activateWindow();
        // A shortcut reaches the button only in the active window, so the key press has to wait
        // for activation.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(window.openButton()->text(), QStringLiteral("Open Database…"));
        QCOMPARE(window.openButton()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
        QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
        // The button flashes before it acts.
        QTRY_VERIFY(window.openPanel() != nullptr);
        QFileDialog* panel = window.openPanel();
        QCOMPARE(panel->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        // A second click brings the same panel forward.
        window.openButton()->click();
        QCOMPARE(window.findChildren<QFileDialog*>().size(), 1);

        QSignalSpy spy(&window, &WelcomeWindow::openRequested);
        const QStringList chosen{file(QStringLiteral("one.sqlite")), file(QStringLiteral("two.sqlite"))};
        // Plays the user's choice without driving the dialog. Both paths must come through in one
        // request, whereas a drop passes on just its first file.
        Q_EMIT panel->filesSelected(chosen);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toStringList(), chosen);
        // Closing the panel must also clear openPanel(), so that a later click can show a new one.
        // The wait allows for a dialog that is deleted through the event loop.
        panel->reject();
        QTRY_VERIFY(window.openPanel() == nullptr);
    }

    void theWindowKeepsItsMinimumSize() {
        WelcomeWindow window;
        window.resize(100, 100);
        window.show();
        const QWidget* body = window.findChild<QWidget*>(QStringLiteral("welcomeBody"));
        QVERIFY(body != nullptr);
        QVERIFY(window.minimumSizeHint().width() >= 620);
        // The toolbar's height comes on top of the body's 380, so with a toolbar 40 high the hint
        // must be at least 420.
        QVERIFY(window.minimumSizeHint().height() >= 380 + window.toolbar()->sizeHint().height());
        QCOMPARE(WelcomeWindow::windowTitleText(), QStringLiteral("Orvik"));
    }

    void appearanceIsStoredAndApplied() {
        QSignalSpy changed(&Appearance::instance(), &Appearance::changed);
        QVERIFY(!settings().contains(QStringLiteral("Appearance")));
        QCOMPARE(Appearance::current(), Appearance::Choice::system);

        Appearance::set(Appearance::Choice::dark);
        QCOMPARE(storedAppearance(), QStringLiteral("dark"));
        QCOMPARE(QGuiApplication::palette().color(QPalette::Window), Appearance::darkPalette().color(QPalette::Window));
        QVERIFY(Appearance::isDark());
        QVERIFY(Appearance::usesFusion());

        Appearance::set(Appearance::Choice::light);
        QCOMPARE(storedAppearance(), QStringLiteral("light"));
        QCOMPARE(QGuiApplication::palette().color(QPalette::Window), Appearance::lightPalette().color(QPalette::Window));
        QVERIFY(!Appearance::isDark());

        Appearance::set(Appearance::Choice::system);
        // The system choice is stored as a missing key, not as a word of its own, which is why the
        // check looks for the key's absence.
        QVERIFY(!settings().contains(QStringLiteral("Appearance")));
        QCOMPARE(QGuiApplication::palette().color(QPalette::Window), desktopWindow_);
        // One signal for each of the three choices above: dark, light, system. The spy was created
        // after init() had run, so its reset is not counted.
        QCOMPARE(changed.count(), 3);
    }

    void theStoredTextIsComparedExactly_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("choice");
        QTest::newRow("light") << QVariant(QStringLiteral("light")) << int(Appearance::Choice::light);
        QTest::newRow("dark") << QVariant(QStringLiteral("dark")) << int(Appearance::Choice::dark);
        // Neither case nor surrounding spaces are forgiven: text other than the exact words, like
        // a value of another type, counts as the system choice.
        QTest::newRow("capital") << QVariant(QStringLiteral("Dark")) << int(Appearance::Choice::system);
        QTest::newRow("padded") << QVariant(QStringLiteral(" dark")) << int(Appearance::Choice::system);
        QTest::newRow("other") << QVariant(QStringLiteral("sepia")) << int(Appearance::Choice::system);
        QTest::newRow("number") << QVariant(1) << int(Appearance::Choice::system);
    }

    void theStoredTextIsComparedExactly() {
        QFETCH(QVariant, stored);
        QFETCH(int, choice);
        settings().setValue(QStringLiteral("Appearance"), stored);
        QCOMPARE(int(Appearance::current()), choice);
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        // The value was written behind Appearance's back, so nothing has updated the palette yet;
        // apply() has to be called by hand.
        Appearance::apply(*app);
        const QColor expected = Appearance::Choice(choice) == Appearance::Choice::dark    ? Appearance::darkPalette().color(QPalette::Window)
                                : Appearance::Choice(choice) == Appearance::Choice::light ? Appearance::lightPalette().color(QPalette::Window)
                                                                                          : desktopWindow_;
        QCOMPARE(QGuiApplication::palette().color(QPalette::Window), expected);
        settings().remove(QStringLiteral("Appearance"));
    }

    void theButtonTogglesTheAppearanceInEffect() {
        WelcomeWindow window;
        window.show();
        AppearanceButton* button = window.appearanceButton();
        // The desktop here is light, so with nothing stored the button offers the dark look.
        QVERIFY(!Appearance::isDark());
        QCOMPARE(button->text(), QStringLiteral("Switch to Dark Mode"));
        QCOMPARE(button->toolTip(), QStringLiteral("Switch to Dark Mode"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Switch to Dark Mode"));

        button->click();
        QCOMPARE(storedAppearance(), QStringLiteral("dark"));
        // The stored word is checked at once, but the window's palette is given time to follow the
        // application's.
        QTRY_VERIFY(Appearance::isDark(window.palette()));
        QCOMPARE(button->text(), QStringLiteral("Switch to Light Mode"));

        button->click();
        QCOMPARE(storedAppearance(), QStringLiteral("light"));
        QTRY_VERIFY(!Appearance::isDark(window.palette()));
        QCOMPARE(button->text(), QStringLiteral("Switch to Dark Mode"));

        // The context menu's only item lets the desktop decide again.
        Q_EMIT button->customContextMenuRequested(QPoint(2, 2));
        auto* menu = button->findChild<QMenu*>();
        QVERIFY(menu != nullptr);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Use System Appearance"));
        menu->actions().first()->trigger();
        QVERIFY(!settings().contains(QStringLiteral("Appearance")));
        QCOMPARE(Appearance::current(), Appearance::Choice::system);
        menu->close();
    }

    void aDarkDesktopIsFollowedAndToggledToLight() {
        // With nothing stored, a dark desktop palette counts as the appearance in effect.
        WelcomeWindow window;
        window.show();
        // The dark palette is set for the whole application, so the desktop's own is kept here and
        // put back at the end.
        const QPalette desktop = QGuiApplication::palette();
        QApplication::setPalette(Appearance::darkPalette());
        QTRY_COMPARE(window.appearanceButton()->text(), QStringLiteral("Switch to Light Mode"));
        // The button turns around what is in effect, not what is stored: with no stored choice and
        // a dark desktop, one click must store light.
        window.appearanceButton()->click();
        QCOMPARE(storedAppearance(), QStringLiteral("light"));
        QApplication::setPalette(desktop);
    }

    void screenshots() {
        for (const auto& [choice, name] : {std::pair{Appearance::Choice::light, QStringLiteral("welcome-window-light.png")},
                                           std::pair{Appearance::Choice::dark, QStringLiteral("welcome-window-dark.png")}}) {
            Appearance::set(choice);
            WelcomeWindow window;
            window.resize(860, 520);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const QString path = screenshotPath(name);
            QVERIFY(window.grab().save(path));
            qInfo("screenshot: %s", qPrintable(path));
            // The drag picture is taken in the light look alone. The enter event is sent without a
            // drop, so the window is grabbed while it still shows the drag, and the leave event
            // then ends it.
            if (choice == Appearance::Choice::light) {
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(file(QStringLiteral("dragged.sqlite")))});
                QDragEnterEvent enter(window.rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(&window, &enter);
                QVERIFY(window.grab().save(screenshotPath(QStringLiteral("welcome-window-dragging.png"))));
                QDragLeaveEvent leave;
                QCoreApplication::sendEvent(&window, &leave);
            }
        }
        // Drops the dark choice left by the loop, so the last picture shows the desktop's look at
        // a smaller size.
        Appearance::set(Appearance::Choice::system);
        WelcomeWindow empty;
        empty.resize(660, 440);
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QVERIFY(empty.grab().save(screenshotPath(QStringLiteral("welcome-window-empty.png"))));
    }
};

ORVIK_QTEST_MAIN(WelcomeWindowTest)
#include "tst_welcomewindow.moc"
