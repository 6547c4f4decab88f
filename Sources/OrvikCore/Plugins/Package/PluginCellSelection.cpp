/*
 * Builds the record of one text cell that a plugin receives and carries it to and from JSON. make
 * checks the schema, the row and the column in turn and gives nothing at the first mismatch, so a
 * half-filled selection is never returned. The identity values pass through identityValue, which
 * is stricter than the plain capture of a cell. Reading from JSON checks presence and types only;
 * the limits of make are not applied again there.
 */
#include "OrvikCore/Plugins/Package/PluginCellSelection.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

namespace orvik {

namespace {

// A row identity value as plugins get it. Unlike a captured cell, a NULL can never identify a
// row, and large blobs would make the selection too heavy to pass around.
std::optional<PluginSQLValue> identityValue(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Integer:
    case SQLiteValue::Kind::Real:
        return PluginSQLValue::capture(value);
    // Text goes in whole as UTF-8; the limit tested below is for blobs only.
    case SQLiteValue::Kind::Text:
        return PluginSQLValue{QStringLiteral("text"), value.textValue().toUtf8()};
    case SQLiteValue::Kind::Blob:
        // The limit itself is allowed: 4096 bytes pass, 4097 do not.
        if (value.bytes().size() > PluginCellSelection::identityBlobLimit)
            return std::nullopt;
        return PluginSQLValue::capture(value);
    case SQLiteValue::Kind::Null:
    case SQLiteValue::Kind::LargeText:
    case SQLiteValue::Kind::LargeBlob:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<PluginCellSelection> PluginCellSelection::make(const TableSchema& schema, const DatabaseRow& row,
                                                             const QString& column) {
    // Identity names and values are paired by index, so unequal counts would attach values to the
    // wrong columns. An empty identity could not say which row is meant.
    if (schema.object.kind != u"table" || schema.identity.isEmpty() ||
        schema.identity.size() != row.identity.size())
        return std::nullopt;

    // Stays -1 when no column has exactly this name.
    qsizetype position = -1;
    for (qsizetype index = 0; index < schema.columns.size(); ++index) {
        if (schema.columns[index].name == column) {
            position = index;
            break;
        }
    }
    // The row may hold fewer values than the schema has columns: position 3 in a row of 3 values
    // is refused here, before the index is used.
    if (position < 0 || schema.columns[position].generated || position >= row.values.size())
        return std::nullopt;
    const SQLiteValue& cell = row.values[position];
    if (cell.kind() != SQLiteValue::Kind::Text || cell.bytes().size() > PluginSQLValue::captureLimit)
        return std::nullopt;

    PluginCellSelection selection;
    selection.identityValues.reserve(row.identity.size());
    // One refused value drops the whole selection, since a shorter list would no longer line up
    // with identityColumns.
    for (const SQLiteValue& value : row.identity) {
        auto converted = identityValue(value);
        if (!converted)
            return std::nullopt;
        selection.identityValues.append(std::move(*converted));
    }
    selection.table = schema.object.name;
    selection.column = column;
    selection.identityColumns = schema.identity;
    selection.text = cell.textValue();
    return selection;
}

void PluginCellSelection::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("table", table);
    writer.member("column", column);
    writer.member("identityColumns", identityColumns);
    writer.member("identityValues", identityValues);
    writer.member("text", text);
    writer.endObject();
}

QByteArray PluginCellSelection::toJson() const { return pluginItemRules::compactJson(*this); }

PluginCellSelection PluginCellSelection::fromJson(const JsonReader& reader) {
    PluginCellSelection selection;
    selection.table = reader.string(u"table");
    selection.column = reader.string(u"column");
    const QJsonArray columns = reader.array(u"identityColumns");
    for (qsizetype index = 0; index < columns.size(); ++index) {
        // The index goes into the message, so a number as second entry is reported at
        // "identityColumns[1]".
        if (!columns[index].isString())
            throw JsonError(QStringLiteral("Expected a string at \"identityColumns[%1]\".").arg(index));
        selection.identityColumns.append(columns[index].toString());
    }
    const QJsonArray values = reader.array(u"identityValues");
    for (qsizetype index = 0; index < values.size(); ++index)
        selection.identityValues.append(
            PluginSQLValue::fromJson(values[index], QStringLiteral("identityValues[%1]").arg(index)));
    selection.text = reader.string(u"text");
    return selection;
}

PluginCellSelection PluginCellSelection::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
