#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorField.h"

#include <QDate>
#include <QDateEdit>
#include <QString>

namespace orvik {

// The editor of a "date" field: a date edit with a calendar popup over the field's text value
// "YYYY-MM-DD". It works on calendar dates alone, never through the local time zone, so the day
// picked is the day written. It offers only the days from the field's minimumDate (1600-01-01
// without one) through its maximumDate (9999-12-31 without one).
//
// The owner keeps the text: it shows it with setValue, which never writes, and takes the text
// the user picked from valueEdited. A text that does not read as a date shows as the initial
// value's date (or the first day allowed) and stays as it was until the user picks a day.
class PluginInspectorDateField : public QDateEdit {
    Q_OBJECT
public:
    static constexpr QStringView help = u"Calendar date only; sent as YYYY-MM-DD. No local time zone conversion.";

    explicit PluginInspectorDateField(const PluginInspectorField& field, QWidget* parent = nullptr);

    // Shows `text`; emits nothing.
    void setValue(const QString& text);
    // The text last shown or picked.
    const QString& value() const { return value_; }

    // The day shown for `text`: its own date when it reads as one, else the date of the field's
    // initial text when that reads, else `lowest`. Kept within `lowest` and `highest`.
    static QDate shownDate(const QString& text, const PluginInspectorField& field, QDate lowest, QDate highest);

Q_SIGNALS:
    // The user picked a day; `text` is its "YYYY-MM-DD".
    void valueEdited(const QString& text);

private:
    void pick(QDate date);

    PluginInspectorField field_;
    QString value_;
    QDate lowest_;
    QDate highest_;
};

} // namespace orvik
