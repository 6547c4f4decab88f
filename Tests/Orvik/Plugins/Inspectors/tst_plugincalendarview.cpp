/*
 * Checks the calendar inspector: which events it lists for a picked day, how it shows plugin text,
 * and which day it turns to when it comes on screen. The tests share one schedule whose events sit
 * on the edges of UTC days, and they pick days through the view's own calendar widget. Entries are
 * found by object name and read back right after a pick, so the view has to rebuild its list
 * within that call.
 */
#include "Orvik/Plugins/Inspectors/PluginCalendarView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCalendarWidget>
#include <QLabel>
#include <QTest>

using namespace orvik;
using namespace std::chrono;

namespace {

// Mixes markup, an ampersand, a tab and a line break, so a label that took it as rich text would
// not show it as written.
const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> & co\tnext\nline");

PluginCalendar::Event calendarEvent(const char* id, const char* start, const char* end,
                            std::optional<QString> detail = std::nullopt) {
    return {QString::fromLatin1(id), QStringLiteral("Event ") + QString::fromLatin1(id), QString::fromLatin1(start),
            QString::fromLatin1(end), std::move(detail)};
}

PluginCalendar schedule() {
    PluginCalendar calendar{QStringLiteral("Deliveries"), {}};
    // The order is deliberately not chronological: the earliest start comes last, and an event
    // whose start cannot be read stands before it. Taking the first event as the earliest would
    // therefore fail.
    calendar.events = {
        calendarEvent("late", "2024-03-01T23:00:00Z", "2024-03-02T01:00:00Z"),
        calendarEvent("midnight", "2024-03-03T00:00:00Z", "2024-03-03T00:00:00Z"),
        calendarEvent("until-midnight", "2024-03-03T22:00:00Z", "2024-03-04T00:00:00Z", QStringLiteral("Night shift")),
        // 06:00 to 07:00 on 2024-03-05 in UTC.
        calendarEvent("offset", "2024-03-04T20:00:00-10:00", "2024-03-04T21:00:00-10:00"),
        calendarEvent("unreadable", "someday", "2024-03-01T00:00:00Z"),
        // 07:00 UTC on 2024-02-28: the earliest start.
        calendarEvent("first", "2024-02-28T12:00:00+05:00", "2024-02-28T13:00:00+05:00", hostile),
    };
    // Index 5 is the event "first"; adding or moving events above it means changing this index
    // too.
    calendar.events[5].title = hostile;
    return calendar;
}

// Midnight UTC of the given date, computed without the local time zone, so it is the same wherever
// the tests run.
sys_seconds instant(int year, unsigned month, unsigned day) {
    return sys_seconds(sys_days{std::chrono::year{year} / month / day});
}

// The ids come in the order the widgets are found, so comparing the list also checks the order in
// which the entries were made.
QStringList listedIDs(PluginCalendarView& view) {
    QStringList ids;
    for (QWidget* entry : view.findChildren<QWidget*>(QStringLiteral("calendarEntry")))
        ids.append(entry->property("eventID").toString());
    return ids;
}

QLabel* label(QWidget& parent, const char* name) { return parent.findChild<QLabel*>(QString::fromLatin1(name)); }

} // namespace

// These tests run again under time zones far east and far west of UTC (see Tests/CMakeLists.txt).
class PluginCalendarViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void listsTheEventsOfTheUtcDayPicked_data() {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QStringList>("ids");
        const auto on = [](const char* text) { return QDate::fromString(QString::fromLatin1(text), Qt::ISODate); };
        QTest::newRow("first day") << on("2024-02-28") << QStringList{QStringLiteral("first")};
        QTest::newRow("23:00 to 01:00, first day") << on("2024-03-01") << QStringList{QStringLiteral("late")};
        QTest::newRow("23:00 to 01:00, second day") << on("2024-03-02") << QStringList{QStringLiteral("late")};
        // A zero-length event counts on the day of its instant, although an event that ends at
        // midnight does not count on the day that begins there: "until-midnight" ends at 00:00 on
        // 4 March and is listed on the 3rd only.
        QTest::newRow("zero length at midnight, then a later start")
            << on("2024-03-03") << QStringList{QStringLiteral("midnight"), QStringLiteral("until-midnight")};
        QTest::newRow("an end at the day's start is not on it") << on("2024-03-04") << QStringList();
        QTest::newRow("an offset counts by its UTC day") << on("2024-03-05") << QStringList{QStringLiteral("offset")};
    }
    void listsTheEventsOfTheUtcDayPicked() {
        QFETCH(QDate, day);
        QFETCH(QStringList, ids);
        PluginCalendarView view(schedule(), instant(2030, 1, 1));
        view.resize(640, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Showing the view has already turned it to 2024-02-28, so for the "first day" row this
        // changes nothing and the list made on showing is tested. For the other rows the entries
        // of the old day must be gone when the call returns.
        view.picker()->setSelectedDate(day);
        QCOMPARE(view.day(), day);
        QCOMPARE(listedIDs(view), ids);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("calendarNoEvents")) != nullptr, ids.isEmpty());
        // Every supplied event is counted, whatever the day.
        QCOMPARE(label(view, "calendarCaption")->text(),
                 QStringLiteral("Read-only schedule · day selection uses UTC · 6 events supplied"));
    }

    void anEntryShowsItsTimestampsAsSuppliedAndPluginTextLiterally() {
        PluginCalendar calendar = schedule();
        calendar.title = hostile;
        PluginCalendarView view(calendar, instant(2030, 1, 1));
        view.resize(640, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The only event on this day is "first", whose title and detail are both the hostile text,
        // so the lookups by name below find that entry.
        QCOMPARE(view.day(), QDate(2024, 2, 28));
        for (const char* name : {"calendarTitle", "eventTitle", "eventDetail"}) {
            QLabel* shown = label(view, name);
            QVERIFY2(shown, name);
            QCOMPARE(shown->text(), isolatedPluginLines(hostile));
            QCOMPARE(shown->textFormat(), Qt::PlainText);
        }
        QCOMPARE(label(view, "eventTime")->text(),
                 QStringLiteral("2024-02-28T12:00:00+05:00 → 2024-02-28T13:00:00+05:00"));
        QCOMPARE(label(view, "eventTime")->textFormat(), Qt::PlainText);

        // The event is listed under its UTC day, 5 March, yet its timestamps still read 4 March
        // with their own offset.
        view.picker()->setSelectedDate(QDate(2024, 3, 5));
        QCOMPARE(label(view, "eventTime")->text(),
                 QStringLiteral("2024-03-04T20:00:00-10:00 → 2024-03-04T21:00:00-10:00"));
        view.picker()->setSelectedDate(QDate(2024, 3, 3));
        // Two events are listed on this day, but "midnight" has no detail, so the first detail
        // label belongs to the other.
        QCOMPARE(label(view, "eventDetail")->text(), isolatedPluginText(QStringLiteral("Night shift")));
        test::saveScreenshots(&view, QStringLiteral("plugin-calendar.png"));
    }

    void comingOnScreenTurnsToTheEarliestStart() {
        PluginCalendarView view(schedule(), instant(2030, 1, 1));
        // Before it is shown, the view stands on the day of the instant it was given.
        QCOMPARE(view.day(), QDate(2030, 1, 1));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.day(), QDate(2024, 2, 28));
        QCOMPARE(view.picker()->selectedDate(), QDate(2024, 2, 28));
        view.picker()->setSelectedDate(QDate(2024, 3, 2));
        QCOMPARE(view.selected(), instant(2024, 3, 2));
        // Hiding and showing again drops the day picked by hand and returns to the earliest start.
        view.hide();
        view.show();
        QCOMPARE(view.day(), QDate(2024, 2, 28));

        // Without a start that reads, the day given stays.
        PluginCalendar unreadable{QStringLiteral("Nothing"), {calendarEvent("x", "someday", "later")}};
        // At 23:00 UTC it is already 8 June in zones east of UTC, so a conversion to local time
        // would give the wrong day there.
        PluginCalendarView stays(unreadable, instant(2025, 6, 7) + hours(23));
        stays.show();
        QVERIFY(QTest::qWaitForWindowExposed(&stays));
        QCOMPARE(stays.day(), QDate(2025, 6, 7));
        QVERIFY(stays.findChild<QLabel*>(QStringLiteral("calendarNoEvents")));
    }
};

ORVIK_QTEST_MAIN(PluginCalendarViewTest)
#include "tst_plugincalendarview.moc"
