// "Show … in File Manager" on a desktop where nothing opens folders says so and shows the path.

#include "Orvik/Kit/FileManager.h"
#include "Orvik/Support/AppTestMain.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>

using namespace orvik;

// The two calls differ only in what the passed-in opener returns. Returning true stands for a
// desktop that opens the folder, returning false for one where nothing does.
class FileManagerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aFolderNobodyOpensIsNamedInASelectableSentence() {
        QTemporaryDir home;
        // The name holds tags and an ampersand, so a label that guessed rich text would show it
        // altered.
        const QString folder = home.filePath(QStringLiteral("<b>snapshots</b> & more"));
        QWidget window;
        window.resize(640, 420);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QList<QUrl> asked;
        // An opener that succeeds is asked once, with a file URL, and the call returns null
        // instead of a box.
        QVERIFY(!showFolderInFileManager(&window, folder, [&asked](const QUrl& url) {
            asked.append(url);
            return true;
        }));
        QCOMPARE(asked, QList<QUrl>{QUrl::fromLocalFile(folder)});

        // The QPointer turns null when the box is deleted, which the last check waits for after
        // OK.
        QPointer<QMessageBox> box = showFolderInFileManager(&window, folder, [](const QUrl&) { return false; });
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->text(), QStringLiteral("No file manager is set up to open folders."));
        QCOMPARE(box->informativeText(), folder);
        // QMessageBox gives its informative label this object name; the text format and selection
        // flags can be read only from that label.
        auto* path = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(path && path->isVisible());
        QCOMPARE(path->textFormat(), Qt::PlainText);
        QVERIFY(path->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(path->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(shots);
        QVERIFY(box->grab().save(shots + QStringLiteral("/no-file-manager.png")));
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!box);
    }
};

ORVIK_QTEST_MAIN(FileManagerTest)
#include "tst_filemanager.moc"
