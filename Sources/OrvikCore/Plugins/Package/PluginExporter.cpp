/*
 * Converts a plugin's declared exporters to and from JSON and checks a whole list against the
 * plugin's permissions. Decoding checks presence and types only; validate holds the content rules.
 */
#include "OrvikCore/Plugins/Package/PluginExporter.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QRegularExpression>

namespace orvik {

using namespace pluginDeclarationRules;

namespace {

// The whole text must match, so "csv" and "7z" pass while ".csv", "CSV" and "tar.gz" do not.
bool isFileExtension(const QString& text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,10}")));
    return pattern.match(text).hasMatch();
}

} // namespace

void PluginExporter::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("fileExtension", fileExtension);
    writer.optionalMember("nativeFormat", nativeFormat);
    writer.endObject();
}

QByteArray PluginExporter::toJson() const { return pluginItemRules::compactJson(*this); }

PluginExporter PluginExporter::fromJson(const JsonReader& reader) {
    return {reader.string(u"id"), reader.string(u"title"), reader.string(u"fileExtension"),
            reader.optionalString(u"nativeFormat")};
}

PluginExporter PluginExporter::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginExporter::validate(const QList<PluginExporter>& exporters, const QStringList& permissions) {
    // An empty list needs no permissions. Results are gathered in one flag because all these
    // failures share one message.
    bool valid = exporters.size() <= listLimit && hasUniqueIds(exporters)
        && (exporters.isEmpty() || hasAllPermissions(permissions, {u"database.read", u"file.writeSelected"}));
    for (const PluginExporter& exporter : exporters)
        valid = valid && isItemIdentifier(exporter.id) && isTrimmedTitle(exporter.title)
            && isFileExtension(exporter.fileExtension);
    if (!valid)
        throw pluginRefusal(u"Invalid exporter or missing read/save permission.");
    // A second pass, so that a bad id or title in a later exporter is reported before an
    // unsupported format in an earlier one.
    for (const PluginExporter& exporter : exporters)
        if (!isNativeFormat(exporter.nativeFormat))
            throw pluginRefusal(u"Unsupported native exporter.");
}

} // namespace orvik
