#include "Orvik/Plugins/Common/PluginInspectorDateField.h"

#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"

#include <QCalendarWidget>
#include <QSignalBlocker>

#include <algorithm>
#include <optional>

namespace orvik {

namespace {

std::optional<QDate> dateOf(const QString& text) {
    const std::optional<QDateTime> instant = PluginInspectorDate::parse(text);
    return instant ? std::optional<QDate>(instant->date()) : std::nullopt;
}

QDate boundOf(const std::optional<QString>& declared, QStringView fallback) {
    // Declared bounds passed the field check; a broken one falls back to the widest day.
    if (declared)
        if (const std::optional<QDate> date = dateOf(*declared))
            return *date;
    return dateOf(fallback.toString()).value_or(QDate());
}

} // namespace

PluginInspectorDateField::PluginInspectorDateField(const PluginInspectorField& field, QWidget* parent)
    : QDateEdit(parent), field_(field), lowest_(boundOf(field.minimumDate, PluginInspectorDate::earliest)),
      highest_(boundOf(field.maximumDate, PluginInspectorDate::latest)) {
    if (highest_ < lowest_)
        highest_ = lowest_;
    // Days alone, held in UTC: a day the local zone skips (a change of date line) still exists here.
    setTimeSpec(Qt::UTC);
    setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    setCalendarPopup(true);
    // Below Qt's own first day, 1752-09-14.
    setDateRange(lowest_, highest_);
    setAccessibleName(field.label);
    setToolTip(help.toString());
    {
        const QSignalBlocker quiet(this);
        setDate(shownDate(QString(), field_, lowest_, highest_));
    }
    connect(this, &QDateEdit::dateChanged, this, &PluginInspectorDateField::pick);
    // Picking the day already shown changes no date, yet is a pick: it replaces a text that did
    // not read as a date.
    if (QCalendarWidget* calendar = calendarWidget()) {
        connect(calendar, &QCalendarWidget::clicked, this, &PluginInspectorDateField::pick);
        connect(calendar, &QCalendarWidget::activated, this, &PluginInspectorDateField::pick);
    }
}

QDate PluginInspectorDateField::shownDate(const QString& text, const PluginInspectorField& field, QDate lowest,
                                          QDate highest) {
    std::optional<QDate> date = dateOf(text);
    if (!date)
        if (const QString* initial = field.initialValue.textValue())
            date = dateOf(*initial);
    return std::clamp(date.value_or(lowest), lowest, highest);
}

void PluginInspectorDateField::setValue(const QString& text) {
    value_ = text;
    const QSignalBlocker quiet(this);
    setDate(shownDate(text, field_, lowest_, highest_));
}

void PluginInspectorDateField::pick(QDate date) {
    if (!date.isValid() || date < lowest_ || date > highest_)
        return;
    const QString text = PluginInspectorDate::string(QDateTime(date, QTime(0, 0), Qt::UTC));
    if (text == value_)
        return;
    value_ = text;
    Q_EMIT valueEdited(text);
}

} // namespace orvik
