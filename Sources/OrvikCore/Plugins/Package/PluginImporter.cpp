/*
 * Converts declared importers to and from JSON and checks a whole list of them against the
 * plugin's permissions. Reading asks only for the members themselves; limits, identifiers and
 * formats are judged by validate(), so a parsed importer still has to pass it.
 */
#include "OrvikCore/Plugins/Package/PluginImporter.h"

#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginDeclarationRules.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

namespace orvik {

using namespace pluginDeclarationRules;

void PluginImporter::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.optionalMember("nativeFormat", nativeFormat);
    writer.endObject();
}

QByteArray PluginImporter::toJson() const { return pluginItemRules::compactJson(*this); }

PluginImporter PluginImporter::fromJson(const JsonReader& reader) {
    // Filled by position: the order must follow the struct's members, and swapping id and title
    // would still compile.
    return {reader.string(u"id"), reader.string(u"title"), reader.optionalString(u"nativeFormat")};
}

PluginImporter PluginImporter::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

void PluginImporter::validate(const QList<PluginImporter>& importers, const QStringList& permissions) {
    // An empty list asks for neither permission.
    bool valid = importers.size() <= listLimit && hasUniqueIds(importers)
        && (importers.isEmpty() || hasAllPermissions(permissions, {u"file.readSelected", u"database.write"}));
    for (const PluginImporter& importer : importers)
        valid = valid && isItemIdentifier(importer.id) && isTrimmedTitle(importer.title);
    if (!valid)
        throw pluginRefusal(u"Invalid importer or missing file.readSelected/database.write permission.");
    // A separate pass, so a bad title anywhere in the list is reported before an unknown format.
    for (const PluginImporter& importer : importers)
        if (!isNativeFormat(importer.nativeFormat))
            throw pluginRefusal(u"Unsupported native importer.");
}

} // namespace orvik
