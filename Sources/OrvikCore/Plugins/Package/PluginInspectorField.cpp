/*
 * Reads, writes and checks the input fields a plugin declares and the values given for them.
 * Checking a declared list starts with its count, ids and size, then takes each field by the rules
 * of its type, and ends by passing the initial values through the same check that values meet
 * later. The first rule broken throws, so nothing after it is examined. Value checks lean on
 * bounds and options as declared, so the definitions must have passed before values are checked
 * against them.
 */
#include "OrvikCore/Plugins/Package/PluginInspectorField.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/CanonicalEquivalence.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginInspectorDate.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

#include <cmath>

namespace orvik {

using namespace pluginItemRules;

namespace {

constexpr qsizetype maxFields = 8;
// Applied twice and separately: to the JSON of the field list and to the JSON of the values.
constexpr qsizetype maxJsonBytes = 16384;
constexpr qsizetype maxLabelBytes = 160;
constexpr qsizetype maxOptions = 32;
constexpr qsizetype maxValueBytes = 1024;
constexpr qsizetype maxSelections = 32;

[[noreturn]] void refuse(const QString& sentence) { throw DatabaseError(sentence, 1); }
[[noreturn]] void refuse(const char* sentence) { refuse(QString::fromUtf8(sentence)); }

// Texts of this model are equal under Unicode canonical equivalence.
QString canonical(const QString& text) { return canonicalForm(text); }
bool sameText(const QString& a, const QString& b) { return canonicallyEqual(a, b); }
// Callers only ask whether a set came back; an empty optional means two texts share one canonical
// form.
std::optional<QSet<QString>> distinctTexts(const QStringList& texts) { return distinctCanonicalForms(texts); }

// Takes 9007199254740991 and refuses 9007199254740992, from where neighbouring whole numbers begin
// to share one double. NaN and the infinities fail too.
bool isBoundedNumber(double value) { return std::isfinite(value) && std::fabs(value) <= exactNumberLimit; }

bool isLabel(const QString& label) { return !isBlank(label) && utf8Size(label) <= maxLabelBytes; }

// An absent bound becomes the earliest accepted date, so callers can compare without asking
// whether the field declares one.
QString lowerDate(const PluginInspectorField& field) {
    return field.minimumDate.value_or(PluginInspectorDate::earliest.toString());
}
QString upperDate(const PluginInspectorField& field) {
    return field.maximumDate.value_or(PluginInspectorDate::latest.toString());
}

// Gives an empty list for a field without options, so no text then counts as one of its options.
QStringList optionValues(const PluginInspectorField& field) {
    QStringList values;
    for (const PluginInspectorField::Option& option : field.options.value_or(QList<PluginInspectorField::Option>()))
        values.append(option.value);
    return values;
}

// Compares by canonical equivalence: an "é" sent as "e" plus a combining accent still finds an
// option that stores it as one character.
bool isOptionValue(const PluginInspectorField& field, const QString& text) {
    const QStringList values = optionValues(field);
    return std::any_of(values.begin(), values.end(), [&](const QString& value) { return sameText(value, text); });
}

void checkOptions(const PluginInspectorField& field) {
    // Presence is tested first because the later conditions dereference the list. Only the values
    // have to be distinct; two options may carry the same label.
    if (!field.options || field.options->isEmpty() || field.options->size() > maxOptions
        || !distinctTexts(optionValues(field)))
        refuse("Invalid inspector select options.");
    // An option's value may be empty, but its label may not be blank.
    for (const PluginInspectorField::Option& option : *field.options)
        if (utf8Size(option.value) > maxValueBytes || !isLabel(option.label))
            refuse("Invalid inspector select options.");
}

void checkNumberBounds(const PluginInspectorField& field) {
    // An absent minimum counts as the lowest exact number. With minimum 5, a maximum of 3 is
    // refused and 5 is accepted; a maximum of 3 alone is compared with -9007199254740991 and
    // passes.
    const bool valid = !field.options && (!field.minimum || isBoundedNumber(*field.minimum))
                       && (!field.maximum
                           || (isBoundedNumber(*field.maximum)
                               && *field.maximum >= field.minimum.value_or(-exactNumberLimit)));
    if (!valid)
        refuse("Invalid number constraints.");
}

void checkDateBounds(const PluginInspectorField& field) {
    const QString lower = lowerDate(field);
    const QString upper = upperDate(field);
    // Dates are compared as text, which gives calendar order only because both have four-digit
    // years and zero-padded months and days: "2024-02-09" sorts before "2024-02-10". Both are
    // therefore parsed before the comparison. Equal bounds are accepted and allow a single day.
    if (field.options || !PluginInspectorDate::parse(lower) || !PluginInspectorDate::parse(upper) || lower > upper)
        refuse("Invalid date bounds.");
}

void checkDefinition(const PluginInspectorField& field) {
    if (!isItemIdentifier(field.id) || !isLabel(field.label))
        refuse("Invalid inspector field.");
    // For "integer" presence counts, not its value: a text field that declares it as false is
    // refused as well. Settling numeric and date constraints ahead of the type branches leaves
    // those branches only their own rules to check.
    if (field.type != u"number" && (field.minimum || field.maximum || field.integer))
        refuse("Only number fields accept numeric constraints.");
    if (field.type != u"date" && (field.minimumDate || field.maximumDate))
        refuse("Only date fields accept date bounds.");
    if (field.type == u"text") {
        if (field.options)
            refuse("Text fields cannot have options.");
    } else if (field.type == u"select" || field.type == u"multiSelect") {
        checkOptions(field);
    } else if (field.type == u"number") {
        checkNumberBounds(field);
    } else if (field.type == u"date") {
        checkDateBounds(field);
    } else if (field.type == u"checkbox") {
        if (field.options)
            refuse("Checkbox fields cannot have options.");
    } else {
        // Since any other type ends here, fields that passed have one of the six types the value
        // checks know.
        refuse("Unsupported inspector field type.");
    }
}

[[noreturn]] void refuseType(const PluginInspectorField& field) {
    refuse(QStringLiteral("Invalid value type for %1.").arg(quotedForSentence(field.label)));
}

void checkText(const PluginInspectorField& field, const QString& text) {
    // A text payload serves three types: date, text and select. A date is parsed before it is
    // compared as text, for the same ordering reason as its bounds, and both bounds are inclusive.
    // It needs no byte limit, since its form fixes its length.
    if (field.type == u"date") {
        if (!PluginInspectorDate::parse(text) || text < lowerDate(field) || text > upperDate(field))
            refuse(QStringLiteral("%1 must be a valid YYYY-MM-DD date within its allowed range.")
                       .arg(quotedForSentence(field.label)));
        return;
    }
    // Reached when a string is given for a number, checkbox or multiSelect field.
    if (field.type != u"text" && field.type != u"select")
        refuseType(field);
    // Bytes of UTF-8 count, not characters: 1,024 ASCII letters fit, while 600 letters of two
    // bytes each make 1,200 and are refused.
    if (utf8Size(text) > maxValueBytes)
        refuse(QStringLiteral("%1 exceeds 1,024 bytes.").arg(quotedForSentence(field.label)));
    if (field.type == u"select" && !isOptionValue(field, text))
        refuse("Invalid inspector option.");
}

void checkNumber(const PluginInspectorField& field, double number) {
    if (field.type != u"number")
        refuseType(field);
    const bool whole = field.integer.value_or(false);
    // Bounds are inclusive, and an absent one leaves only the exact-number limit on that side. For
    // whole numbers 3.0 passes, while 3.5 truncates to 3 and fails. Both message parts go into one
    // arg call, so a "%2" inside the label is not taken for the placeholder.
    if (!isBoundedNumber(number) || (field.minimum && number < *field.minimum)
        || (field.maximum && number > *field.maximum) || (whole && std::trunc(number) != number))
        refuse(QStringLiteral("%1 must be a valid number within its allowed range%2.")
                   .arg(quotedForSentence(field.label), whole ? QStringLiteral(" (whole numbers only)") : QString()));
}

void checkSelections(const PluginInspectorField& field, const QStringList& selections) {
    if (field.type != u"multiSelect")
        refuseType(field);
    // An empty selection is valid and order does not matter here. Picking one option twice is
    // refused, even when the two texts differ only in their Unicode form.
    const bool valid = selections.size() <= maxSelections && distinctTexts(selections)
                       && std::all_of(selections.begin(), selections.end(), [&](const QString& selection) {
                              return utf8Size(selection) <= maxValueBytes && isOptionValue(field, selection);
                          });
    if (!valid)
        refuse(QStringLiteral("Invalid selections for %1.").arg(quotedForSentence(field.label)));
}

void checkValue(const PluginInspectorField& field, const PluginInspectorValue& value) {
    // The kind of the payload chooses the check, and that check compares it with the field's type.
    // A payload that is none of the first three kinds must be text, so the last branch can
    // dereference without a test.
    if (const bool* boolean = value.booleanValue()) {
        (void)boolean;
        if (field.type != u"checkbox")
            refuseType(field);
    } else if (const QStringList* selections = value.selectionsValue()) {
        checkSelections(field, *selections);
    } else if (const double* number = value.numberValue()) {
        checkNumber(field, *number);
    } else {
        checkText(field, *value.textValue());
    }
}

} // namespace

// MARK: - Values

void PluginInspectorValue::writeJson(CompactJsonWriter& writer) const {
    // The variant has four alternatives, so once three are ruled out the selections pointer is not
    // null.
    if (const QString* text = textValue())
        writer.string(QStringView(*text));
    else if (const double* number = numberValue())
        writer.real(*number);
    else if (const bool* boolean = booleanValue())
        writer.boolean(*boolean);
    else
        writer.value(*selectionsValue());
}

PluginInspectorValue PluginInspectorValue::fromMember(const JsonReader& reader, QStringView key) {
    const QJsonValue value = reader.value(key);
    if (value.isBool())
        return boolean(value.toBool());
    if (value.isString())
        return text(value.toString());
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        // An empty array meets this test and becomes an empty selection. An array such as ["a", 1]
        // does not, and falls through to the number reader, which reports the error.
        if (std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isString(); }))
            return selections(reader.strings(key));
    }
    return number(reader.number(key));
}

bool operator==(const PluginInspectorValue& a, const PluginInspectorValue& b) {
    // Values of different kinds are unequal, so text "1" differs from number 1. Equal indexes also
    // make the dereferences of b below valid.
    if (a.payload.index() != b.payload.index())
        return false;
    if (const QString* text = a.textValue())
        return sameText(*text, *b.textValue());
    if (const QStringList* selections = a.selectionsValue()) {
        const QStringList& other = *b.selectionsValue();
        // Selections compare in order: "a", "b" is not equal to "b", "a", though both are valid
        // for the same field.
        return selections->size() == other.size()
               && std::equal(selections->begin(), selections->end(), other.begin(), sameText);
    }
    // Only numbers and Booleans get here. By IEEE rules 0.0 equals -0.0, and NaN does not equal
    // itself.
    return a.payload == b.payload;
}

void writeInspectorValues(CompactJsonWriter& writer, const PluginInspectorValues& values) {
    // The map iterates in key order, so the output does not depend on the order of insertion.
    writeObject(writer, values);
}

PluginInspectorValues inspectorValuesFromJson(const JsonReader& reader) {
    PluginInspectorValues values;
    const QStringList keys = reader.object().keys();
    for (const QString& key : keys)
        values.insert(key, PluginInspectorValue::fromMember(reader, key));
    return values;
}

// MARK: - Fields

void PluginInspectorField::Option::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("value", value);
    writer.member("label", label);
    writer.endObject();
}

PluginInspectorField::Option PluginInspectorField::Option::fromJson(const JsonReader& reader) {
    return Option{reader.string(u"value"), reader.string(u"label")};
}

void PluginInspectorField::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("type", type);
    writer.member("label", label);
    writer.member("initialValue", initialValue);
    writer.optionalMember("options", options);
    writer.optionalMember("minimum", minimum);
    writer.optionalMember("maximum", maximum);
    writer.optionalMember("integer", integer);
    writer.optionalMember("minimumDate", minimumDate);
    writer.optionalMember("maximumDate", maximumDate);
    writer.endObject();
}

QByteArray PluginInspectorField::toJson() const { return compactJson(*this); }

PluginInspectorField PluginInspectorField::fromJson(const JsonReader& reader) {
    // Only the JSON shape matters here: an unknown type or reversed bounds are read as given and
    // left for validateFieldDefinitions to refuse.
    PluginInspectorField field;
    field.id = reader.string(u"id");
    field.type = reader.string(u"type");
    field.label = reader.string(u"label");
    field.initialValue = PluginInspectorValue::fromMember(reader, u"initialValue");
    field.options = optionalRecordListMember<Option>(reader, u"options");
    field.minimum = reader.optionalNumber(u"minimum");
    field.maximum = reader.optionalNumber(u"maximum");
    field.integer = reader.optionalBoolean(u"integer");
    field.minimumDate = reader.optionalString(u"minimumDate");
    field.maximumDate = reader.optionalString(u"maximumDate");
    return field;
}

PluginInspectorField PluginInspectorField::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void writeInspectorFields(CompactJsonWriter& writer, const QList<PluginInspectorField>& fields) {
    writer.beginArray();
    for (const PluginInspectorField& field : fields)
        field.writeJson(writer);
    writer.endArray();
}

// MARK: - Validation

void validateFieldDefinitions(const QList<PluginInspectorField>& fields) {
    QStringList ids;
    for (const PluginInspectorField& field : fields)
        ids.append(field.id);
    // Ids are compared in canonical form, the form in which validateFieldValues later looks them
    // up.
    if (fields.size() > maxFields || !distinctTexts(ids))
        refuse("Fields exceed count, uniqueness or byte limits.");
    // Measuring the written JSON counts quotes, escapes and member names too. It comes before the
    // single fields, so an oversized list is refused for its size even if a field in it is also
    // invalid.
    CompactJsonWriter writer;
    writeInspectorFields(writer, fields);
    if (writer.bytes().size() > maxJsonBytes)
        refuse("Fields exceed count, uniqueness or byte limits.");

    PluginInspectorValues initialValues;
    for (const PluginInspectorField& field : fields) {
        checkDefinition(field);
        // Ids are already known to be distinct, so no insertion replaces an earlier one.
        initialValues.insert(field.id, field.initialValue);
    }
    // Has to follow the loop, because it reads the bounds and options that checkDefinition has
    // just accepted.
    validateFieldValues(fields, initialValues);
}

void validateFieldValues(const QList<PluginInspectorField>& fields, const PluginInspectorValues& values) {
    // Keys are matched by canonical equivalence; two keys of one form leave the map one short.
    QMap<QString, const PluginInspectorValue*> byForm;
    // The map holds pointers into `values`, which stays unchanged while they are in use.
    for (auto it = values.begin(); it != values.end(); ++it)
        byForm.insert(canonical(it.key()), &it.value());
    // Equal sizes and a value for each field rule out extra keys only because field ids are
    // distinct. Fields a and b with values a and c have matching sizes, but b is not found.
    const bool matches = byForm.size() == values.size() && values.size() == fields.size()
                         && std::all_of(fields.begin(), fields.end(), [&](const PluginInspectorField& field) {
                                return byForm.contains(canonical(field.id));
                            });
    if (!matches)
        refuse("Inspector fields are missing or unexpected.");

    CompactJsonWriter writer;
    writeInspectorValues(writer, values);
    if (writer.bytes().size() > maxJsonBytes)
        refuse("Inspector values exceed 16 KiB.");

    // Goes in the order of the fields, so the first bad one is reported. The lookup cannot miss,
    // since each id was found above.
    for (const PluginInspectorField& field : fields)
        checkValue(field, *byForm.value(canonical(field.id)));
}

} // namespace orvik
