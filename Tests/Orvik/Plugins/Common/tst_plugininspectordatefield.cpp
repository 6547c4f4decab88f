/*
 * Checks the date editor of a plugin field by picking days in its popup calendar or stepping them
 * with a key, and comparing the text it holds with the day it displays. The two can differ:
 * value() keeps whatever text was set, while date() is a valid day within the bounds. Only a
 * user's pick or step may replace the text and emit valueEdited, so each test counts that signal
 * with a spy.
 */
#include "Orvik/Plugins/Common/PluginInspectorDateField.h"
#include "Orvik/Support/AppTestMain.h"

#include <QCalendarWidget>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

namespace {

// Bounds are given as ISO text like the value; std::nullopt leaves that side open, and the editor
// then uses its own limit, 1600-01-01 or 9999-12-31.
PluginInspectorField dateField(const QString& initial, std::optional<QString> minimum = std::nullopt,
                               std::optional<QString> maximum = std::nullopt) {
    PluginInspectorField field;
    field.id = QStringLiteral("day");
    field.type = QStringLiteral("date");
    field.label = QStringLiteral("Day");
    field.initialValue = PluginInspectorValue::text(initial);
    field.minimumDate = std::move(minimum);
    field.maximumDate = std::move(maximum);
    return field;
}

// Picks `date` as a user does: in the calendar that drops down from the field, confirmed with
// Return.
void pickInPopup(PluginInspectorDateField& field, QDate date) {
    // A failing QVERIFY returns from this helper only, so the calling test carries on to its own
    // checks.
    QCalendarWidget* calendar = field.calendarWidget();
    QVERIFY(calendar);
    // The calendar clamps a day outside its range: with a maximum of 2024-02-20, asking for
    // 2024-03-01 selects 2024-02-20, and Return then confirms that day.
    calendar->setSelectedDate(date);
    // This is the object name Qt gives the day grid inside the calendar. The grid handles Return,
    // so the key has to be sent there and not to the calendar widget.
    auto* days = calendar->findChild<QWidget*>(QStringLiteral("qt_calendar_calendarview"));
    QVERIFY(days);
    QTest::keyClick(days, Qt::Key_Return);
}

// Text that names no real day, such as 2024-02-30, gives an invalid QDate.
QDate day(const char* text) { return QDate::fromString(QString::fromLatin1(text), Qt::ISODate); }

} // namespace

// These tests run again under time zones far east and far west of UTC (see Tests/CMakeLists.txt).
class PluginInspectorDateFieldTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesTheDayPickedWithinTheFieldsBounds_data() {
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<QString>("maximum");
        QTest::addColumn<QDate>("picked");
        QTest::addColumn<QString>("written");
        const QString none;
        QTest::newRow("a day west of UTC would lose")
            << none << none << day("2024-03-01") << QStringLiteral("2024-03-01");
        // A Qt date edit starts at 1752-09-14 by default, so this row passes only if the field
        // lowers that limit itself.
        QTest::newRow("first day, before Qt's own minimum")
            << none << none << day("1600-01-01") << QStringLiteral("1600-01-01");
        QTest::newRow("last day") << none << none << day("9999-12-31") << QStringLiteral("9999-12-31");
        // Kiritimati moved across the date line and has no local 1994-12-31.
        QTest::newRow("a day some zones skip") << none << none << day("1994-12-31") << QStringLiteral("1994-12-31");
        QTest::newRow("after the maximum")
            << QStringLiteral("2024-01-10") << QStringLiteral("2024-02-20") << day("2024-03-01")
            << QStringLiteral("2024-02-20");
        QTest::newRow("before the minimum")
            << QStringLiteral("2024-01-10") << QStringLiteral("2024-02-20") << day("2023-12-31")
            << QStringLiteral("2024-01-10");
    }
    void writesTheDayPickedWithinTheFieldsBounds() {
        QFETCH(QString, minimum);
        QFETCH(QString, maximum);
        QFETCH(QDate, picked);
        QFETCH(QString, written);
        // The table writes a missing bound as an empty string, while the field expects
        // std::nullopt for it.
        const auto bound = [](const QString& text) { return text.isEmpty() ? std::nullopt : std::optional(text); };
        PluginInspectorDateField field(dateField(QStringLiteral("2024-01-15"), bound(minimum), bound(maximum)));
        field.setValue(QStringLiteral("2024-01-15"));
        // The spy starts after setValue(), so it counts the pick alone.
        QSignalSpy edits(&field, &PluginInspectorDateField::valueEdited);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));

        QCOMPARE(field.minimumDate(), minimum.isEmpty() ? day("1600-01-01") : day("2024-01-10"));
        QCOMPARE(field.maximumDate(), maximum.isEmpty() ? day("9999-12-31") : day("2024-02-20"));
        // Picks go through the calendar, so it needs the same bounds as the field; otherwise it
        // would offer days the field cannot take.
        QCOMPARE(field.calendarWidget()->minimumDate(), field.minimumDate());
        QCOMPARE(field.calendarWidget()->maximumDate(), field.maximumDate());

        pickInPopup(field, picked);
        // Selecting a day and confirming it are two steps in the calendar, but must give a single
        // edit.
        QCOMPARE(edits.size(), 1);
        QCOMPARE(edits.at(0).at(0).toString(), written);
        QCOMPARE(field.value(), written);
        QCOMPARE(field.date(), day(written.toLatin1().constData()));
    }

    void showingAFieldNeverRewritesItsText_data() {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("shown");
        // The day shown is found in steps: the text, else the initial value, else the minimum, all
        // kept within the bounds. So 2024-02-30 shows 2024-01-15, and 2030-05-05 shows 2024-02-20.
        QTest::newRow("a day that does not exist shows the initial day")
            << QStringLiteral("2024-01-15") << QStringLiteral("2024-02-30") << day("2024-01-15");
        QTest::newRow("neither reads: the first day allowed")
            << QStringLiteral("soon") << QStringLiteral("") << day("2024-01-10");
        QTest::newRow("a day outside the bounds is shown within them")
            << QStringLiteral("2024-01-15") << QStringLiteral("2030-05-05") << day("2024-02-20");
        QTest::newRow("a readable day shows as it is")
            << QStringLiteral("2024-01-15") << QStringLiteral("2024-02-01") << day("2024-02-01");
    }
    void showingAFieldNeverRewritesItsText() {
        QFETCH(QString, initial);
        QFETCH(QString, text);
        QFETCH(QDate, shown);
        PluginInspectorDateField field(dateField(initial, QStringLiteral("2024-01-10"), QStringLiteral("2024-02-20")));
        // Here the spy comes before setValue(), so an edit caused by setting or showing the field
        // would be caught.
        QSignalSpy edits(&field, &PluginInspectorDateField::valueEdited);
        field.setValue(text);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        // Sets the same text once more now that the field is visible, as a refresh would; this
        // must not emit either.
        field.setValue(text);
        QCOMPARE(field.date(), shown);
        QCOMPARE(field.value(), text);
        QCOMPARE(edits.size(), 0);

        // Picking the day shown is a pick: it writes that day unless the text already names it.
        pickInPopup(field, shown);
        const QString picked = shown.toString(Qt::ISODate);
        // The displayed date does not change here, so a change of date alone cannot signal the
        // pick. Text 2024-02-30 showing 2024-01-15 gives one edit, while 2024-02-01 already names
        // its day and gives none.
        QCOMPARE(edits.size(), text == picked ? 0 : 1);
        QCOMPARE(field.value(), picked);
    }

    void namesItsFieldAndSaysHowTheDayIsSent() {
        PluginInspectorDateField field(dateField(QStringLiteral("2024-01-15")));
        QCOMPARE(field.accessibleName(), QStringLiteral("Day"));
        QCOMPARE(field.toolTip(), QStringLiteral("Calendar date only; sent as YYYY-MM-DD. No local time zone conversion."));
        QVERIFY(field.calendarPopup());
        // Typing a day in the field writes it too.
        QSignalSpy edits(&field, &PluginInspectorDateField::valueEdited);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        field.setFocus();
        // Up steps the current section, and which one comes first depends on the locale's date
        // format. No value was set, so the step starts from the initial 2024-01-15 and gives
        // 2024-01-16.
        field.setCurrentSection(QDateTimeEdit::DaySection);
        QTest::keyClick(&field, Qt::Key_Up);
        QCOMPARE(edits.size(), 1);
        QCOMPARE(edits.at(0).at(0).toString(), QStringLiteral("2024-01-16"));
    }
};

ORVIK_QTEST_MAIN(PluginInspectorDateFieldTest)
#include "tst_plugininspectordatefield.moc"
