/*
 * Carries database values to and from plugins as a type name plus an optional text payload, alone
 * or in result tables. capture makes such a value from SQLite, and both sqlite and
 * convertPluginSQLValue turn one back through the shared convertCell, so the two accept the same
 * input. Reading JSON keeps type names and payloads as they come; errors in them show up on
 * conversion. validateInspectorResult adds the size and shape limits for result tables.
 */
#include "OrvikCore/Plugins/Package/PluginValues.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <cmath>

namespace orvik {

namespace {

PluginSQLValue typed(const char* type, std::optional<QByteArray> value) {
    return PluginSQLValue{QString::fromLatin1(type), std::move(value)};
}

// The reader's own wording for a member of the wrong type.
JsonError wrongType(const char* expected, const QString& path) {
    // An empty path means the value is the root, where there is no place to name.
    if (path.isEmpty())
        return JsonError(QStringLiteral("Expected %1.").arg(QLatin1String(expected)));
    return JsonError(QStringLiteral("Expected %1 at %2.").arg(QLatin1String(expected), quotedForSentence(path)));
}

} // namespace

// MARK: - Value

std::optional<PluginSQLValue> PluginSQLValue::capture(const SQLiteValue& value) {
    // An empty result means the value cannot be carried, which differs from SQL NULL: that gives a
    // value of type "null" without payload.
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return typed("null", std::nullopt);
    case SQLiteValue::Kind::Integer:
        return typed("integer", QByteArray::number(static_cast<qlonglong>(value.integerValue())));
    case SQLiteValue::Kind::Real:
        // Infinities and NaN are left out, matching convertCell, which refuses a real that is not
        // finite.
        if (!std::isfinite(value.realValue()))
            return std::nullopt;
        return typed("real", QByteArray::fromStdString(formatReal(value.realValue())));
    case SQLiteValue::Kind::Text:
        if (value.bytes().size() > captureLimit)
            return std::nullopt;
        // Invalid sequences become U+FFFD, as everywhere text is shown.
        return typed("text", isStrictUtf8(value.bytes()) ? value.bytes() : value.textValue().toUtf8());
    case SQLiteValue::Kind::Blob:
        // The limit applies to the raw bytes; the Base64 payload is about a third longer.
        if (value.bytes().size() > captureLimit)
            return std::nullopt;
        return typed("blob", encodePluginBase64(value.bytes()));
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// Here other stands for each name not listed. convertCell refuses it, with or without a payload.
enum class TypeName { null, integer, real, text, blob, other };

// Names match exactly, so "TEXT" counts as other.
TypeName typeNamed(QStringView type) {
    if (type == u"null")
        return TypeName::null;
    if (type == u"integer")
        return TypeName::integer;
    if (type == u"real")
        return TypeName::real;
    if (type == u"text")
        return TypeName::text;
    if (type == u"blob")
        return TypeName::blob;
    return TypeName::other;
}

// The same table for names held as bytes. A type added to one overload must be added to both, or
// held values and views would be treated differently.
TypeName typeNamed(QByteArrayView type) {
    if (type == "null")
        return TypeName::null;
    if (type == "integer")
        return TypeName::integer;
    if (type == "real")
        return TypeName::real;
    if (type == "text")
        return TypeName::text;
    if (type == "blob")
        return TypeName::blob;
    return TypeName::other;
}

// The one conversion of a typed value, whether held or read in place.
PluginSQLCell convertCell(TypeName type, const std::optional<QByteArrayView>& value) {
    PluginSQLCell cell;
    // Returns the cell as default-built, without looking at the payload. Callers that forbid a
    // payload on "null" test for it themselves.
    if (type == TypeName::null)
        return cell;
    // An absent payload is not an empty one: type "text" with an empty payload gives an empty
    // text, while "text" without one falls through to the refusal.
    if (value) {
        const std::string_view text(value->data(), static_cast<std::size_t>(value->size()));
        switch (type) {
        case TypeName::integer:
            if (const std::optional<long long> number = parseInteger(text)) {
                cell.kind = PluginSQLCell::Kind::integer;
                cell.integer = *number;
                return cell;
            }
            break;
        case TypeName::real:
            // A parsed number must also be finite, so a spelling that yields infinity ends in the
            // refusal.
            if (const std::optional<double> number = parseReal(text); number && std::isfinite(*number)) {
                cell.kind = PluginSQLCell::Kind::real;
                cell.real = *number;
                return cell;
            }
            break;
        case TypeName::text:
            cell.kind = PluginSQLCell::Kind::text;
            cell.text = *value;
            return cell;
        case TypeName::blob:
            if (std::optional<QByteArray> bytes = decodePluginBase64(*value)) {
                cell.kind = PluginSQLCell::Kind::blob;
                cell.blob = std::move(*bytes);
                return cell;
            }
            break;
        case TypeName::null:
        case TypeName::other:
            break;
        }
    }
    // Reached by a missing payload, a payload that does not parse and an unknown type alike, so
    // they all give the same sentence.
    throw pluginRefusal(pluginSentence::invalidTypedParameter);
}

} // namespace

// Works on a view, so no PluginSQLValue has to be built first.
PluginSQLCell convertPluginSQLValue(const PluginSQLValueView& value) {
    return convertCell(typeNamed(value.type), value.value);
}

SQLiteValue PluginSQLValue::sqlite() const {
    PluginSQLCell cell = convertCell(typeNamed(QStringView(type)),
                                     value ? std::optional<QByteArrayView>(*value) : std::nullopt);
    switch (cell.kind) {
    case PluginSQLCell::Kind::null:
        return SQLiteValue::null();
    case PluginSQLCell::Kind::integer:
        return SQLiteValue::integer(cell.integer);
    case PluginSQLCell::Kind::real:
        return SQLiteValue::real(cell.real);
    case PluginSQLCell::Kind::text:
        // Uses the held payload directly. It is present, because convertCell yields a text cell
        // only when there is one.
        return SQLiteValue::text(*value);
    case PluginSQLCell::Kind::blob:
        return SQLiteValue::blob(std::move(cell.blob));
    }
    throw pluginRefusal(pluginSentence::invalidTypedParameter);
}

void PluginSQLValue::writeJson(CompactJsonWriter& writer) const {
    // Checked before any byte, so a refused value leaves no half-written object.
    if (value && !isStrictUtf8(*value))
        throw JsonError(QStringLiteral("A plugin value holds bytes that are not UTF-8."));
    writer.beginObject();
    writer.member("type", type);
    // Leaves the key out when there is no payload, which is the usual form of a "null" value.
    writer.optionalMember("value", value);
    writer.endObject();
}

QByteArray PluginSQLValue::toJson() const { return pluginItemRules::compactJson(*this); }

PluginSQLValue PluginSQLValue::fromJson(const JsonReader& reader) {
    // The type name is not checked here, so one that convertCell does not know, such as
    // "textBytes", can still be read and reach validateInspectorCell.
    return PluginSQLValue{reader.string(u"type"), reader.optionalUtf8(u"value")};
}

PluginSQLValue PluginSQLValue::fromJson(const QJsonValue& json, const QString& path) {
    // Tested first, since toObject on any other kind of JSON value gives an empty object and would
    // hide the real error.
    if (!json.isObject())
        throw wrongType("an object", path);
    return fromJson(JsonReader(json.toObject(), path));
}

void writePluginValues(CompactJsonWriter& writer, const QList<PluginSQLValue>& values) {
    writer.beginArray();
    for (const PluginSQLValue& value : values)
        value.writeJson(writer);
    writer.endArray();
}

// MARK: - Query result

void PluginQueryResult::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writeMembers(writer);
    writer.endObject();
}

// Writes no braces, so the caller must have an object open; this also lets the members sit in a
// larger object beside others.
void PluginQueryResult::writeMembers(CompactJsonWriter& writer) const {
    writer.member("columns", columns);
    writer.member("rows", rows);
    writer.member("truncated", truncated);
}

QByteArray PluginQueryResult::toJson() const { return pluginItemRules::compactJson(*this); }

PluginQueryResult PluginQueryResult::fromJson(const JsonReader& reader) {
    PluginQueryResult result;
    result.columns = reader.strings(u"columns");
    const std::vector<std::vector<JsonReader>> rows = reader.objectRows(u"rows");
    result.rows.reserve(static_cast<qsizetype>(rows.size()));
    for (const std::vector<JsonReader>& cells : rows) {
        // The reference is used only within this pass, as a later append may move the rows.
        QList<PluginSQLValue>& row = result.rows.emplace_back();
        row.reserve(static_cast<qsizetype>(cells.size()));
        // Rows of uneven width are kept as read; validateInspectorResult is where they are
        // refused.
        for (const JsonReader& cell : cells)
            row.append(PluginSQLValue::fromJson(cell));
    }
    result.truncated = reader.boolean(u"truncated");
    return result;
}

PluginQueryResult PluginQueryResult::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

namespace {

// The general limits of a result table handed on to plugins.
constexpr qsizetype inspectorColumns = 64;
constexpr qsizetype inspectorColumnNameBytes = 512;
constexpr qsizetype inspectorRows = 200;
// Covers the whole result as compact JSON, so cells that each pass their own limit can still be
// too much together.
constexpr qsizetype inspectorJsonBytes = 262144;
// Counts a cell's content after any Base64 decoding, in contrast to the payload limit that
// follows.
constexpr qsizetype inspectorCellBytes = 65536;
// The base64 length of 65,536 bytes: no cell's value text may be longer, whatever its type.
constexpr qsizetype inspectorCellTextBytes = 87384;

DatabaseError inspectorRefusal(const char* sentence) { return DatabaseError(QString::fromUtf8(sentence), 1); }

void validateInspectorCell(const PluginSQLValue& cell) {
    // Comes before decoding, so an overlong payload is refused without being decoded. The figure
    // follows from 65,536 / 3 rounded up to 21,846 groups of 4 characters, which is 87,384.
    if (cell.value && cell.value->size() > inspectorCellTextBytes)
        throw inspectorRefusal("Inspector cell exceeds its limit.");
    // Handled apart from the other types because sqlite() would refuse this name. Its payload is
    // Base64 and must be present.
    if (cell.type == u"textBytes") {
        const std::optional<QByteArray> bytes =
            cell.value ? decodePluginBase64(*cell.value) : std::optional<QByteArray>();
        // Still needed after the length check: 87,384 characters without padding decode to 65,538
        // bytes, two over the limit.
        if (!bytes || bytes->size() > inspectorCellBytes)
            throw inspectorRefusal("Invalid raw-text cell.");
        return;
    }
    // Throws for a type or payload that does not convert, so the checks below see only valid
    // values.
    const SQLiteValue value = cell.sqlite();
    // Text is not encoded, so a payload of 70,000 bytes passes the first length check and is
    // stopped here.
    if (value.kind() == SQLiteValue::Kind::Text && value.bytes().size() > inspectorCellBytes)
        throw inspectorRefusal("Inspector text exceeds 64 KiB.");
    if (value.kind() == SQLiteValue::Kind::Blob && value.bytes().size() > inspectorCellBytes)
        throw inspectorRefusal("Inspector BLOB exceeds 64 KiB.");
    // The conversion above accepts a "null" cell with a payload, so that case is caught
    // separately.
    if (cell.type == u"null" && cell.value)
        throw inspectorRefusal("NULL cells cannot contain a value.");
}

} // namespace

void PluginQueryResult::validateInspectorResult(JsonBytes jsonBytes) const {
    // One error serves the shape, name and total size checks, so its sentence names them together.
    const DatabaseError limits =
        inspectorRefusal("Inspector table exceeds its row/column/byte limits or has inconsistent rows.");
    // At least one column is required, but a result without rows is accepted.
    if (columns.isEmpty() || columns.size() > inspectorColumns || rows.size() > inspectorRows)
        throw limits;
    for (const QString& column : columns)
        if (column.toUtf8().size() > inspectorColumnNameBytes)
            throw limits;
    for (const auto& row : rows)
        if (row.size() != columns.size())
            throw limits;
    // Measured only on request, and after the row count and widths are known to be within bounds.
    // With any other argument the total size goes unchecked here.
    if (jsonBytes == JsonBytes::measure && pluginItemRules::compactJsonSize(*this) > inspectorJsonBytes)
        throw limits;
    // Left until last, because converting cells may mean decoding Base64 for each of them.
    for (const auto& row : rows)
        for (const PluginSQLValue& cell : row)
            validateInspectorCell(cell);
}

} // namespace orvik
