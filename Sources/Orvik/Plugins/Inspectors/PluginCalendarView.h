#pragma once

#include "OrvikCore/Plugins/Package/PluginCalendar.h"

#include <QDate>
#include <QHash>
#include <QWidget>

#include <chrono>
#include <optional>

class QCalendarWidget;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

// A plugin's read-only schedule, one day at a time. Days are days of UTC whatever the local zone:
// the picker chooses a calendar date, and the events listed are those of that UTC day, each with
// its title, its two timestamps as supplied and its detail, all as plain text. Each time the view
// comes on screen it turns to the day of the earliest start.
class PluginCalendarView : public QWidget {
    Q_OBJECT
public:
    // `selected` is the instant whose UTC day is shown until the view comes on screen.
    PluginCalendarView(const PluginCalendar& calendar, std::chrono::sys_seconds selected, QWidget* parent = nullptr);

    std::chrono::sys_seconds selected() const { return selected_; }
    // Shows the UTC day holding `instant` (within the days the picker offers).
    void setSelected(std::chrono::sys_seconds instant);
    // The UTC day shown.
    QDate day() const;

    QCalendarWidget* picker() const { return picker_; }
    // The events listed for the day shown.
    QList<PluginCalendar::Event> dayEvents();

    static QString caption(const PluginCalendar& calendar);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showDay();
    QWidget* makeEntry(const PluginCalendar::Event& event, QWidget* parent) const;

    PluginCalendar calendar_;
    std::chrono::sys_seconds selected_;
    // The earliest start that reads, taken when the view comes on screen.
    std::optional<std::chrono::sys_seconds> earliest_;
    bool earliestRead_ = false;
    // The events of each UTC day already listed, by the day's number since 1970-01-01.
    QHash<qint64, QList<PluginCalendar::Event>> days_;
    QCalendarWidget* picker_;
    QScrollArea* scroll_;
    QWidget* entries_ = nullptr;
};

} // namespace orvik
