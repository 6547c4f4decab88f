#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace orvik {

namespace {

// A table or column name a form may address.
bool isFormIdentifier(const QString& text) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z][a-zA-Z0-9_]{0,63}")));
    return pattern.match(text).hasMatch() && !text.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive);
}

} // namespace

void PluginRecordForm::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    writer.string(QStringView(id));
    writer.key("title");
    writer.string(QStringView(title));
    writer.key("table");
    writer.string(QStringView(table));
    writer.key("key");
    writer.string(QStringView(key));
    writer.key("fields");
    writeInspectorFields(writer, fields);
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

} // namespace orvik
