/*
 * Carries SQL values and small result tables between SQLite's types and the JSON plugins see. A
 * database value enters through capture, which refuses what may not be handed over; from there a
 * table writes its cells through the value's own writer and reads them back through the value's
 * own reader. While reading, the position of each column, row and cell is kept as a path, so a
 * type error can say where it arose.
 */
#include "OrvikCore/Plugins/PluginValues.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Foundation/Numbers.h"

#include <cmath>

namespace orvik {

namespace {

PluginSQLValue typed(const char* type, std::optional<QString> value) {
    return PluginSQLValue{QString::fromLatin1(type), std::move(value)};
}

// Nests by being applied to its own result: "rows" with 2, then 0, gives "rows[2][0]".
QString indexed(const QString& path, qsizetype index) {
    return QStringLiteral("%1[%2]").arg(path).arg(index);
}

// The reader's own wording for a member of the wrong type.
JsonError wrongType(const char* expected, const QString& path) {
    if (path.isEmpty())
        return JsonError(QStringLiteral("Expected %1.").arg(QLatin1String(expected)));
    // Both arguments go into one arg call, so a percent sign inside the path is not taken for a
    // placeholder.
    return JsonError(QStringLiteral("Expected %1 at \"%2\".").arg(QLatin1String(expected), path));
}

} // namespace

// MARK: - Value

std::optional<PluginSQLValue> PluginSQLValue::capture(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return typed("null", std::nullopt);
    case SQLiteValue::Kind::Integer:
        return typed("integer", QString::number(value.integerValue()));
    case SQLiteValue::Kind::Real:
        // Infinities and NaN are refused before formatting, so a "real" is a finite number.
        if (!std::isfinite(value.realValue()))
            return std::nullopt;
        return typed("real", formatRealText(value.realValue()));
    case SQLiteValue::Kind::Text:
        // The limit counts stored bytes, not characters, and is inclusive: 65,536 bytes pass,
        // 65,537 do not.
        if (value.bytes().size() > captureLimit)
            return std::nullopt;
        return typed("text", value.textValue());
    case SQLiteValue::Kind::Blob:
        // Measured before encoding: a blob of 65,536 bytes passes and becomes 87,384 Base64
        // characters.
        if (value.bytes().size() > captureLimit)
            return std::nullopt;
        return typed("blob", QString::fromLatin1(value.bytes().toBase64()));
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        return std::nullopt;
    }
    // Reached only by a kind outside the cases above; such a value is withheld too.
    return std::nullopt;
}

void PluginSQLValue::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("type");
    writer.string(QStringView(type));
    // Tests presence, not emptiness: an empty text is still written as "value": "", which keeps it
    // distinct from null.
    if (value) {
        writer.key("value");
        writer.string(QStringView(*value));
    }
    writer.endObject();
}

QByteArray PluginSQLValue::toJson() const {
    CompactJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

PluginSQLValue PluginSQLValue::fromJson(const JsonReader& reader) {
    return PluginSQLValue{reader.string(u"type"), reader.optionalString(u"value")};
}

PluginSQLValue PluginSQLValue::fromJson(const QJsonValue& json, const QString& path) {
    // Checked here because toObject would turn a non-object into an empty object, and the error
    // would then be about a missing "type" instead of the wrong cell.
    if (!json.isObject())
        throw wrongType("an object", path);
    return fromJson(JsonReader(json.toObject(), path));
}

// MARK: - Query result

void PluginQueryResult::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("columns");
    writer.beginArray();
    for (const QString& column : columns)
        writer.string(QStringView(column));
    writer.endArray();
    writer.key("rows");
    writer.beginArray();
    for (const auto& row : rows) {
        writer.beginArray();
        for (const PluginSQLValue& value : row)
            value.writeJson(writer);
        writer.endArray();
    }
    writer.endArray();
    writer.key("truncated");
    writer.boolean(truncated);
    writer.endObject();
}

QByteArray PluginQueryResult::toJson() const {
    CompactJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

PluginQueryResult PluginQueryResult::fromJson(const JsonReader& reader) {
    PluginQueryResult result;
    const QJsonArray columns = reader.array(u"columns");
    for (qsizetype index = 0; index < columns.size(); ++index) {
        // toString would quietly turn a number or null into an empty column name, so the type is
        // tested first.
        if (!columns[index].isString())
            throw wrongType("a string", indexed(QStringLiteral("columns"), index));
        result.columns.append(columns[index].toString());
    }
    const QJsonArray rows = reader.array(u"rows");
    for (qsizetype index = 0; index < rows.size(); ++index) {
        const QString rowPath = indexed(QStringLiteral("rows"), index);
        if (!rows[index].isArray())
            throw wrongType("an array", rowPath);
        const QJsonArray cells = rows[index].toArray();
        QList<PluginSQLValue> row;
        row.reserve(cells.size());
        // Rows of unequal length are accepted, each keeping its own number of cells.
        for (qsizetype cell = 0; cell < cells.size(); ++cell)
            row.append(PluginSQLValue::fromJson(cells[cell], indexed(rowPath, cell)));
        result.rows.append(std::move(row));
    }
    result.truncated = reader.boolean(u"truncated");
    return result;
}

PluginQueryResult PluginQueryResult::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
