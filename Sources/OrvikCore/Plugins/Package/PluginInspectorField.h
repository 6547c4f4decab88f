#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <variant>

namespace orvik {

class CompactJsonWriter;
class JsonReader;

// The largest magnitude up to which a double holds every whole number, 2^53 - 1: the numbers a
// field, a record form or a template seed takes exactly.
inline constexpr double exactNumberLimit = 9007199254740991.0;

// One typed value of a declared field: text, a number, a Boolean or a list of selected option
// values. Its JSON form is the bare value. Texts compare by canonical equivalence (NFC), numbers
// by IEEE equality.
struct PluginInspectorValue {
    std::variant<QString, double, bool, QStringList> payload;

    static PluginInspectorValue text(QString text) { return {std::move(text)}; }
    static PluginInspectorValue number(double number) { return {number}; }
    static PluginInspectorValue boolean(bool value) { return {value}; }
    static PluginInspectorValue selections(QStringList values) { return {std::move(values)}; }

    const QString* textValue() const { return std::get_if<QString>(&payload); }
    const double* numberValue() const { return std::get_if<double>(&payload); }
    const bool* booleanValue() const { return std::get_if<bool>(&payload); }
    const QStringList* selectionsValue() const { return std::get_if<QStringList>(&payload); }

    // Throws JsonError for a number that is not finite.
    void writeJson(CompactJsonWriter& writer) const;
    // The member `key` read as the first form that fits: a Boolean, a string, an array of strings,
    // a number. Anything else fails with the reader's error for a number.
    static PluginInspectorValue fromMember(const JsonReader& reader, QStringView key);

    friend bool operator==(const PluginInspectorValue& a, const PluginInspectorValue& b);
};

// Field values by field identifier, as a run's request carries them.
using PluginInspectorValues = QMap<QString, PluginInspectorValue>;

// One JSON object with a member per value; throws JsonError for a number that is not finite.
void writeInspectorValues(CompactJsonWriter& writer, const PluginInspectorValues& values);
// Every member of the object read as a value.
PluginInspectorValues inspectorValuesFromJson(const JsonReader& reader);

// One input field a plugin declares (for inspectors, jobs, record forms and templates). JSON keys
// are the member names in this order; optional members are written only when present.
struct PluginInspectorField {
    struct Option {
        QString value;
        QString label;

        void writeJson(CompactJsonWriter& writer) const;
        static Option fromJson(const JsonReader& reader);
        friend bool operator==(const Option&, const Option&) = default;
    };

    QString id;
    QString type; // "text", "number", "date", "select", "multiSelect" or "checkbox"
    QString label;
    PluginInspectorValue initialValue;
    std::optional<QList<Option>> options;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<bool> integer;
    std::optional<QString> minimumDate;
    std::optional<QString> maximumDate;

    void writeJson(CompactJsonWriter& writer) const;
    QByteArray toJson() const;
    static PluginInspectorField fromJson(const JsonReader& reader);
    static PluginInspectorField fromJson(QByteArrayView text);

    friend bool operator==(const PluginInspectorField&, const PluginInspectorField&) = default;
};

void writeInspectorFields(CompactJsonWriter& writer, const QList<PluginInspectorField>& fields);

// The check of a declared field list: at most 8 fields with distinct ids and at most 16 KiB of
// compact JSON, each field within its type's rules, and every initial value valid for its field.
// Throws DatabaseError (code 1) with the first rule broken; a number that is not finite fails
// with the JSON writer's JsonError while the list is measured.
void validateFieldDefinitions(const QList<PluginInspectorField>& fields);

// The check of values about to be used with fields that passed validateFieldDefinitions: one
// value per field and no other, at most 16 KiB of compact JSON, each value of its field's type
// and within its limits. Throws DatabaseError (code 1); messages about one value name the
// field's label. A number that is not finite fails with the JSON writer's JsonError.
void validateFieldValues(const QList<PluginInspectorField>& fields, const PluginInspectorValues& values);

} // namespace orvik
