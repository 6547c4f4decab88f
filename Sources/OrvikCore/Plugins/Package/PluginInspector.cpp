/*
 * Checks an inspector declaration, a form made of texts and fields with optional sections or a
 * layout, and converts it to and from JSON. fromJson() only builds the value; validate() applies
 * the limits, going from the declaration's own texts to the arrangement of the fields, the field
 * definitions and finally the total size. The field ids are reduced to canonical forms once, at
 * the start of validate(), and the sections are compared with that set.
 */
#include "OrvikCore/Plugins/Package/PluginInspector.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/CanonicalEquivalence.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"

#include <QSet>

namespace orvik {

using namespace pluginItemRules;

namespace {

constexpr qsizetype maxTitleBytes = 480;
constexpr qsizetype maxDescriptionBytes = 2048;
constexpr qsizetype maxActionTitleBytes = 160;
constexpr qsizetype maxFields = 8;
constexpr qsizetype maxSections = 4;
constexpr qsizetype maxSectionTitleBytes = 160;
constexpr qsizetype maxSectionDescriptionBytes = 512;
constexpr qsizetype maxJsonBytes = 16384;

[[noreturn]] void refuse(const char* sentence) { throw DatabaseError(QString::fromUtf8(sentence), 1); }


// Ids and the field names of sections compare by canonical equivalence, as field ids do.
void checkSections(const QList<PluginInspectorSection>& sections, const QSet<QString>& fieldIDs, qsizetype fieldCount) {
    QStringList ids;
    QStringList named;
    for (const PluginInspectorSection& section : sections) {
        ids.append(section.id);
        named.append(section.fields);
    }
    QSet<QString> namedForms;
    for (const QString& name : named)
        namedForms.insert(canonicalForm(name));
    // Count and set together prove that each field is named exactly once. With fields a and b,
    // naming a, b, a fails the count (3 against 2), while a, a passes the count but fails the set.
    if (sections.isEmpty() || sections.size() > maxSections || !distinctCanonicalForms(ids)
        || named.size() != fieldCount || namedForms != fieldIDs)
        refuse("Inspector sections must reference every field exactly once, in at most four sections.");
    // A section without fields adds nothing to the totals above, so it has to be refused on its
    // own.
    for (const PluginInspectorSection& section : sections)
        if (!isItemIdentifier(section.id) || !isTitle(section.title, maxSectionTitleBytes)
            || (section.description && utf8Size(*section.description) > maxSectionDescriptionBytes)
            || section.fields.isEmpty())
            refuse("Invalid inspector section.");
}

} // namespace

void PluginInspectorSection::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.optionalMember("description", description);
    writer.member("fields", fields);
    writer.endObject();
}

PluginInspectorSection PluginInspectorSection::fromJson(const JsonReader& reader) {
    return PluginInspectorSection{reader.string(u"id"), reader.string(u"title"), reader.optionalString(u"description"),
                                  reader.strings(u"fields")};
}

void PluginInspector::validate() const {
    QStringList ids;
    for (const PluginInspectorField& field : fields)
        ids.append(field.id);
    // Holds no set when the ids are not distinct. The refusal below must stay ahead of the
    // dereference of `fieldIDs`.
    const std::optional<QSet<QString>> fieldIDs = distinctCanonicalForms(ids);
    if (!isItemIdentifier(id) || !isTitle(title, maxTitleBytes) || utf8Size(description) > maxDescriptionBytes
        || !isTitle(actionTitle, maxActionTitleBytes) || fields.size() > maxFields || !fieldIDs)
        refuse("Invalid inspector page.");
    // A form without fields may pass so far, but not together with sections, since each section
    // must name at least one field.
    if (sections)
        checkSections(*sections, *fieldIDs, fields.size());
    if (layout) {
        // Sections have passed their own check by now, so a declaration with both and a faulty
        // section reports the section first.
        if (sections)
            refuse("Use layout or sections, not both.");
        layout->validate(fields);
    }
    validateFieldDefinitions(fields);
    // Measured on the compact form written from this value, so spacing in the plugin's own text
    // does not count.
    if (pluginItemRules::compactJsonSize(*this) > maxJsonBytes)
        refuse("Inspector page exceeds 16 KiB.");
}

void PluginInspector::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("description", description);
    writer.member("actionTitle", actionTitle);
    writer.member("fields", fields);
    writer.optionalMember("sections", sections);
    writer.optionalMember("layout", layout);
    writer.endObject();
}

QByteArray PluginInspector::toJson() const { return compactJson(*this); }

PluginInspector PluginInspector::fromJson(const JsonReader& reader) {
    PluginInspector inspector;
    inspector.id = reader.string(u"id");
    inspector.title = reader.string(u"title");
    inspector.description = reader.string(u"description");
    inspector.actionTitle = reader.string(u"actionTitle");
    inspector.fields = recordListMember<PluginInspectorField>(reader, u"fields");
    // Kept optional instead of defaulting to an empty list: an absent one means no sections, while
    // an empty one is refused by checkSections().
    inspector.sections = optionalRecordListMember<PluginInspectorSection>(reader, u"sections");
    // Only parsed here; validate() checks the layout, as that needs the fields.
    if (const std::optional<JsonReader> layout = reader.optionalObject(u"layout"))
        inspector.layout = PluginPage::fromJson(*layout);
    return inspector;
}

PluginInspector PluginInspector::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
