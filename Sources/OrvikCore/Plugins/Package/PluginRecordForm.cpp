#include "OrvikCore/Plugins/Package/PluginRecordForm.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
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
    writeJsonValue(writer, fields);
    writer.endObject();
}

QByteArray PluginRecordForm::toJson() const {
    CompactJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

PluginRecordForm PluginRecordForm::fromJson(const JsonReader& reader) {
    PluginRecordForm form{reader.string(u"id"), reader.string(u"title"), reader.string(u"table"),
                          reader.string(u"key"), {}};
    (void)reader.objects(u"fields"); // every element must be an object
    form.fields = reader.array(u"fields");
    return form;
}

PluginRecordForm PluginRecordForm::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginRecordForm::validate() const {
    const qsizetype titleSize = title.toUtf8().size();
    bool valid = pluginDeclarationRules::isItemIdentifier(id) && titleSize >= 1 && titleSize <= titleBytes
        && isFormIdentifier(table) && isFormIdentifier(key) && !fields.isEmpty();
    for (qsizetype index = 0; valid && index < fields.size(); ++index) {
        const QJsonValue fieldID = fields.at(index).toObject().value(u"id");
        valid = fieldID.isString() && isFormIdentifier(fieldID.toString()) && fieldID.toString() != key;
    }
    try {
        valid = valid && toJson().size() <= jsonBytes;
    } catch (const JsonError&) {
        valid = false; // text without a JSON form
    }
    if (!valid)
        throw DatabaseError(QStringLiteral("Invalid record form."), 1);
}

} // namespace orvik
