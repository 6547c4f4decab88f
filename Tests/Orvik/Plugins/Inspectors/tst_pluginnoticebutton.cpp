/*
 * Drives a plugin's notice button in shown windows and checks the message box it opens: its text,
 * plain formatting, modality and closing. The box is looked up as a child of the window, so the
 * helpers search the window and not the button. Expected strings go through isolatedPluginText,
 * the form in which the button and the box display plugin text, while title() and the accessible
 * name keep the plain string.
 */
#include "Orvik/Plugins/Inspectors/PluginNoticeButton.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

using namespace orvik;

namespace {

// Gives null for two or more boxes as well as for none, so a check on the result also catches a
// box left over from an earlier click.
QMessageBox* alertOf(QWidget& window) {
    const QList<QMessageBox*> alerts = window.findChildren<QMessageBox*>();
    return alerts.size() == 1 ? alerts.front() : nullptr;
}

// Reaches the informative text through the object name that Qt gives its label inside the box. No
// such label counts as empty text, which the empty message case relies on.
QString bodyOf(QMessageBox& alert) {
    const auto* body = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    return body ? body->text() : QString();
}

} // namespace

class PluginNoticeButtonTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsItsTitleAndKeepsItsNaturalWidth() {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* button = new PluginNoticeButton(QStringLiteral("Notice"), QString());
        row->addWidget(button);
        row->addWidget(new QLabel(QStringLiteral("a label that takes the rest of the row")), 1);
        window.resize(900, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(button->text(), isolatedPluginText(QStringLiteral("Notice")));
        QCOMPARE(button->accessibleName(), QStringLiteral("Notice"));
        // The label beside it has stretch 1 and takes the spare part of the 900 pixel row, so the
        // button has no reason to grow past its size hint.
        QCOMPARE(button->width(), button->sizeHint().width());

        // A plugin's ampersand is shown, not taken for a mnemonic.
        button->setNotice(QStringLiteral("R&D"), QString());
        QCOMPARE(button->text(), isolatedPluginText(QStringLiteral("R&&D")));
        QCOMPARE(button->title(), QStringLiteral("R&D"));
        QCOMPARE(button->accessibleName(), QStringLiteral("R&D"));
    }

    void aClickShowsTheLatestMessageAsPlainText() {
        QWidget window;
        window.resize(640, 420);
        auto* button = new PluginNoticeButton(QStringLiteral("Old"), QStringLiteral("old"), &window);
        button->setNotice(QStringLiteral("Stock is low"), QStringLiteral("Reorder <b>12</b> items & check the supplier."));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        button->click();
        QMessageBox* alert = alertOf(window);
        QVERIFY(alert);
        QVERIFY(alert->isVisible());
        QCOMPARE(alert->windowModality(), Qt::WindowModal);
        // The plugin's title and message, each isolated.
        QCOMPARE(alert->text(), isolatedPluginText(QStringLiteral("Stock is low")));
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        QCOMPARE(bodyOf(*alert), isolatedPluginText(QStringLiteral("Reorder <b>12</b> items & check the supplier.")));
        QCOMPARE(alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))->textFormat(), Qt::PlainText);
        QCOMPARE(alert->standardButtons(), QMessageBox::Ok);
        test::saveScreenshot(alert, QStringLiteral("plugin-notice-alert.png"), true);

        // "OK" closes it; an empty message gives an empty body.
        QPointer<QMessageBox> closing = alert;
        QTest::mouseClick(alert->button(QMessageBox::Ok), Qt::LeftButton);
        QTRY_VERIFY(!closing);
        button->setNotice(QStringLiteral("Notice"), QString());
        button->click();
        alert = alertOf(window);
        QVERIFY(alert);
        QCOMPARE(alert->text(), isolatedPluginText(QStringLiteral("Notice")));
        QCOMPARE(bodyOf(*alert), QString());
    }

    void nothingIsShownWhileTheWindowHasASheetOrWithoutAWindow() {
        QWidget window;
        window.resize(640, 420);
        auto* button = new PluginNoticeButton(QStringLiteral("Notice"), QStringLiteral("message"), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* save = new QFileDialog(&window);
        // Keeps the dialog a Qt widget in this window, whose visibility and deletion the test can
        // observe.
        save->setOption(QFileDialog::DontUseNativeDialog);
        save->setAttribute(Qt::WA_DeleteOnClose);
        save->open(); // window-modal
        QVERIFY(save->isVisible());
        button->click();
        QCOMPARE(window.findChildren<QMessageBox*>().size(), 0);
        save->reject();
        // Deletion on close happens later in the event loop, so the test waits for it before it
        // asks for the notice again.
        QTRY_VERIFY(window.findChildren<QFileDialog*>().isEmpty());
        QVERIFY(button->showNotice());

        PluginNoticeButton alone(QStringLiteral("Notice"), QStringLiteral("message"));
        // Here the button has no parent, and below its window was never shown; showNotice reports
        // both refusals as false.
        QVERIFY(!alone.showNotice());
        QWidget hidden;
        auto* inHidden = new PluginNoticeButton(QStringLiteral("Notice"), QStringLiteral("message"), &hidden);
        QVERIFY(!inHidden->showNotice());
    }
};

ORVIK_QTEST_MAIN(PluginNoticeButtonTest)
#include "tst_pluginnoticebutton.moc"
