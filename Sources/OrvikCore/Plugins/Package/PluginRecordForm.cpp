#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvik {

namespace {

// A table or column name a form may address.
bool isFormIdentifier(const QString& text) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z][a-zA-Z0-9_]{0,63}")));
    return pattern.match(text).hasMatch() && !text.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive);
}

// Numbers a form edits are exact doubles.
bool isExact(double number) { return std::isfinite(number) && std::fabs(number) <= exactNumberLimit; }

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }

// The list a stored multi-select text holds: exactly one JSON array of strings, read as strictly
// as any plugin JSON (no lone surrogate, no raw control character, nothing after the array).
std::optional<QStringList> storedSelections(const QByteArray& text) {
    // The strict reader reads objects: the text becomes the value of the one member of one. A text
    // that is not exactly one JSON value leaves that object unreadable, or with a second member
    // (a repeated key is refused).
    try {
        const JsonReader reader = JsonReader::parse(QByteArrayLiteral("{\"v\":") + text + '}');
        if (reader.size() != 1)
            return std::nullopt;
        return reader.strings(u"v");
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// The value one stored cell shows in `field`.
PluginInspectorValue cellValue(const PluginInspectorField& field, const PluginSQLValue& cell) {
    namespace messages = pluginRecordFormMessages;
    if (field.type == u"number") {
        const std::optional<double> number = (cell.type == u"integer" || cell.type == u"real") && cell.value
            ? parseReal(std::string_view(cell.value->constData(), static_cast<std::size_t>(cell.value->size())))
            : std::nullopt;
        if (!number || !isExact(*number))
            refuse(messages::unsafeNumber);
        return PluginInspectorValue::number(*number);
    }
    if (field.type == u"checkbox") {
        if (cell.type != u"integer" || !cell.value || (*cell.value != "0" && *cell.value != "1"))
            refuse(messages::checkbox);
        return PluginInspectorValue::boolean(*cell.value == "1");
    }
    if (field.type == u"multiSelect") {
        std::optional<QStringList> selections =
            cell.type == u"text" && cell.value ? storedSelections(*cell.value) : std::nullopt;
        if (!selections)
            refuse(messages::multiSelect);
        return PluginInspectorValue::selections(std::move(*selections));
    }
    if (cell.type != u"text" || !cell.value)
        refuse(messages::incompatibleText);
    return PluginInspectorValue::text(QString::fromUtf8(*cell.value));
}

// The typed parameter of one entered value of `field`.
PluginSQLValue parameterOf(const PluginInspectorField& field, const PluginInspectorValue& value) {
    if (const QString* text = value.textValue())
        return {QStringLiteral("text"), text->toUtf8()};
    if (const double* number = value.numberValue()) {
        if (!isExact(*number))
            refuse(pluginRecordFormMessages::numberRange);
        if (field.integer.value_or(false))
            return {QStringLiteral("integer"), QByteArray::number(static_cast<std::int64_t>(*number))};
        return {QStringLiteral("real"), QByteArray::fromStdString(formatReal(*number))};
    }
    if (const bool* boolean = value.booleanValue())
        return {QStringLiteral("integer"), QByteArray(*boolean ? "1" : "0")};
    CompactJsonWriter writer;
    writer.beginArray();
    for (const QString& selection : *value.selectionsValue())
        writer.string(QStringView(selection));
    writer.endArray();
    return {QStringLiteral("text"), writer.take()};
}

} // namespace

void PluginRecordForm::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("table", table);
    writer.member("key", key);
    writer.member("fields", fields);
    writer.endObject();
}

QByteArray PluginRecordForm::toJson() const { return pluginItemRules::compactJson(*this); }

PluginRecordForm PluginRecordForm::fromJson(const JsonReader& reader) {
    return {reader.string(u"id"), reader.string(u"title"), reader.string(u"table"), reader.string(u"key"),
            recordListMember<PluginInspectorField>(reader, u"fields")};
}

PluginRecordForm PluginRecordForm::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginRecordForm::validate() const {
    const qsizetype titleSize = title.toUtf8().size();
    bool valid = pluginDeclarationRules::isItemIdentifier(id) && titleSize >= 1 && titleSize <= titleBytes
        && isFormIdentifier(table) && isFormIdentifier(key) && !fields.isEmpty();
    for (const PluginInspectorField& field : fields)
        valid = valid && isFormIdentifier(field.id) && field.id != key;
    try {
        valid = valid && toJson().size() <= jsonBytes;
    } catch (const JsonError&) {
        valid = false; // text without a JSON form
    }
    if (!valid)
        throw DatabaseError(QStringLiteral("Invalid record form."), 1);
    validateFieldDefinitions(fields);
}

PluginRecordForm::Input PluginRecordForm::input(const QList<PluginSQLValue>& row) const {
    if (row.size() != fields.size() + 1)
        refuse(pluginRecordFormMessages::invalidWidth);
    Input shown;
    for (qsizetype index = 0; index < fields.size(); ++index) {
        const PluginInspectorField& field = fields[index];
        const PluginSQLValue& cell = row[index + 1];
        if (cell.type == u"null") {
            shown.values.insert(field.id, field.initialValue);
            shown.nulls.insert(field.id);
            continue;
        }
        shown.values.insert(field.id, cellValue(field, cell));
    }
    return shown;
}

QList<PluginSQLValue> PluginRecordForm::values(const PluginInspectorValues& values, const QSet<QString>& nulls,
                                               const QSet<QString>& nullable) const {
    for (const QString& named : nulls) {
        const bool isField = std::any_of(fields.begin(), fields.end(),
                                         [&](const PluginInspectorField& field) { return field.id == named; });
        if (!isField || !nullable.contains(named))
            refuse(pluginRecordFormMessages::requiredNull);
    }
    // A NULL field is checked with its initial value in place of what was entered.
    PluginInspectorValues checked = values;
    for (const PluginInspectorField& field : fields) {
        if (nulls.contains(field.id))
            checked.insert(field.id, field.initialValue);
    }
    // A number that is not finite has no JSON form, so the field check could not measure it.
    for (const PluginInspectorValue& value : checked) {
        if (const double* number = value.numberValue(); number && !std::isfinite(*number))
            refuse(pluginRecordFormMessages::numberRange);
    }
    validateFieldValues(fields, checked);

    QList<PluginSQLValue> parameters;
    parameters.reserve(fields.size());
    for (const PluginInspectorField& field : fields) {
        if (nulls.contains(field.id)) {
            parameters.append({QStringLiteral("null"), std::nullopt});
            continue;
        }
        const auto value = values.constFind(field.id);
        if (value == values.constEnd())
            refuse(pluginRecordFormMessages::missingValue);
        parameters.append(parameterOf(field, *value));
    }
    return parameters;
}

} // namespace orvik
