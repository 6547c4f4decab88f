/*
 * Shows a plugin's schedule as a day picker beside a scrolling list of that day's events. The
 * selected instant is the one state that both halves follow: a pick or a show of the view goes
 * through setSelected, which clamps the instant, moves the picker silently and has the list
 * rebuilt. Events are looked up once per UTC day and then served from a cache, which holds because
 * the view keeps its own copy of the calendar and never alters it.
 */
#include "Orvik/Plugins/Inspectors/PluginCalendarView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace orvik {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr int partSpacing = 8;
constexpr int entrySpacing = 12;
constexpr int pickerWidth = 260;

QDate dateOf(sys_days day) {
    const std::chrono::year_month_day date{day};
    return QDate(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                 static_cast<int>(static_cast<unsigned>(date.day())));
}

// Needs a valid date: an invalid QDate has no year, month and day to build from, so the picker's
// handler checks first.
sys_days dayOf(QDate date) {
    return sys_days{std::chrono::year{date.year()} / static_cast<unsigned>(date.month()) /
                    static_cast<unsigned>(date.day())};
}

// Both bounds are read back from their own text and dereferenced unchecked, so each must parse.
QDate firstDay() { return PluginInspectorDate::parse(PluginInspectorDate::earliest.toString())->date(); }
QDate lastDay() { return PluginInspectorDate::parse(PluginInspectorDate::latest.toString())->date(); }

QLabel* selectableLabel(QWidget* parent, const QString& text, const QFont& font, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font);
    label->setWordWrap(true);
    setPlainLabel(label, text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

} // namespace

PluginCalendarView::PluginCalendarView(const PluginCalendar& calendar, sys_seconds selected, QWidget* parent)
    : QWidget(parent), calendar_(calendar), selected_(selected) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(partSpacing);

    auto* title = new QLabel(this);
    title->setObjectName(QStringLiteral("calendarTitle"));
    title->setFont(headlineFont(title->font()));
    title->setWordWrap(true);
    setPlainLabel(title, isolatedPluginLines(calendar_.title));
    layout->addWidget(title);

    auto* row = new QHBoxLayout();
    row->setSpacing(partSpacing);
    picker_ = new QCalendarWidget(this);
    picker_->setObjectName(QStringLiteral("calendarPicker"));
    picker_->setAccessibleName(QStringLiteral("Day (UTC)"));
    picker_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    // The same bounds that setSelected clamps to, so the picker can show whatever day is selected.
    picker_->setDateRange(firstDay(), lastDay());
    picker_->setFixedWidth(pickerWidth);
    row->addWidget(picker_, 0, Qt::AlignTop);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("calendarEvents"));
    // The list takes the viewport's width, so long texts wrap; with the horizontal bar off, wider
    // content could not be reached.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setFrameShape(QFrame::NoFrame);
    row->addWidget(scroll_, 1);
    layout->addLayout(row, 1);

    QLabel* count = captionLabel(this, true, caption(calendar_));
    count->setObjectName(QStringLiteral("calendarCaption"));
    layout->addWidget(count);

    // A newly picked day selects its midnight UTC. Picking the day already shown changes nothing,
    // so a selection of 14:30 keeps its time.
    connect(picker_, &QCalendarWidget::selectionChanged, this, [this] {
        const QDate date = picker_->selectedDate();
        if (date.isValid() && date != day())
            setSelected(sys_seconds(dayOf(date)));
    });
    // Builds the first list: the day has not changed, but with no entries yet setSelected does not
    // return early.
    setSelected(selected_);
}

QString PluginCalendarView::caption(const PluginCalendar& calendar) {
    // Counts the whole calendar's events, not those of the day shown, so the text stays right as
    // the day changes.
    return QStringLiteral("Read-only schedule · day selection uses UTC · ") + QString::number(calendar.events.size()) +
           QStringLiteral(" events supplied");
}

// Rounds down, not toward zero: one second before 1970 belongs to 1969-12-31, not 1970-01-01.
QDate PluginCalendarView::day() const { return dateOf(std::chrono::floor<days>(selected_)); }

void PluginCalendarView::setSelected(sys_seconds instant) {
    const sys_seconds first(dayOf(firstDay()));
    const sys_seconds last(dayOf(lastDay()));
    const QDate before = day();
    // The upper bound is the last day's midnight, so a later time on that day is pulled back to
    // 00:00 but keeps its day.
    selected_ = std::clamp(instant, first, last);
    // Within one day only the instant changes; the list and its scroll position stay.
    if (entries_ && day() == before)
        return;
    {
        // Moving the picker from here is not a user's pick, so its signals stay quiet.
        const QSignalBlocker quiet(picker_);
        picker_->setSelectedDate(day());
    }
    showDay();
}

// The key is the day count, 1 for 1970-01-02. Days without events are cached too, as empty lists.
QList<PluginCalendar::Event> PluginCalendarView::dayEvents() {
    const sys_days start = std::chrono::floor<days>(selected_);
    const qint64 key = start.time_since_epoch().count();
    auto found = days_.find(key);
    if (found == days_.end())
        found = days_.insert(key, calendar_.eventsOn(sys_seconds(start)));
    return found.value();
}

void PluginCalendarView::showDay() {
    // The list of the day is made anew; the scroll area lets go of the previous one.
    delete entries_;
    entries_ = new QWidget();
    entries_->setObjectName(QStringLiteral("calendarDay"));
    auto* list = new QVBoxLayout(entries_);
    list->setSpacing(entrySpacing);
    const QList<PluginCalendar::Event> events = dayEvents();
    if (events.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No events for this day."), entries_);
        none->setObjectName(QStringLiteral("calendarNoEvents"));
        none->setTextFormat(Qt::PlainText);
        none->setForegroundRole(QPalette::PlaceholderText);
        list->addWidget(none);
    }
    for (const PluginCalendar::Event& event : events)
        list->addWidget(makeEntry(event, entries_));
    // Takes up the spare height, so a few entries stay together at the top.
    list->addStretch(1);
    // The scroll area becomes the owner of the parentless list, which is handed over with its
    // layout already filled.
    scroll_->setWidget(entries_);
}

QWidget* PluginCalendarView::makeEntry(const PluginCalendar::Event& event, QWidget* parent) const {
    auto* entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("calendarEntry"));
    entry->setProperty("eventID", event.id);
    auto* lines = new QVBoxLayout(entry);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    const QFont base = entry->font();
    lines->addWidget(selectableLabel(entry, isolatedPluginLines(event.title), headlineFont(base), "eventTitle"));
    lines->addWidget(selectableLabel(entry, event.start + QStringLiteral(" → ") + event.end, captionFont(base),
                                     "eventTime"));
    if (event.detail)
        lines->addWidget(selectableLabel(entry, isolatedPluginLines(*event.detail), captionFont(base), "eventDetail"));
    return entry;
}

void PluginCalendarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window brought back from the task bar is not the view coming on screen.
    if (event->spontaneous())
        return;
    if (!earliestRead_) {
        // The calendar never changes: its earliest start is read once.
        for (const PluginCalendar::Event& entry : calendar_.events) {
            // A start that does not parse is skipped: from 9 May, an unreadable text and 3 May,
            // the earliest is 3 May.
            const std::optional<sys_seconds> start = PluginCalendar::date(entry.start);
            if (start && (!earliest_ || *start < *earliest_))
                earliest_ = start;
        }
        // Kept apart from the result, which stays empty when no start parses; the scan is then
        // still not repeated.
        earliestRead_ = true;
    }
    // Replaces any day picked before the view was hidden. Without a readable start the selection
    // stays.
    if (earliest_)
        setSelected(*earliest_);
}

} // namespace orvik
