/*
 * Checks the workspace a plugin declares and converts it to and from JSON. Reading settles only
 * which members exist and what shape they have; validate() judges sizes, repeats and references,
 * so a workspace that fromJson() returned can still be refused. validate() throws at the first
 * group of rules that fails, so the order of its blocks decides which message is reported. Names
 * are compared through canonicalSet(), and the closing size check measures the text of toJson().
 */
#include "OrvikCore/Plugins/Package/PluginWorkspace.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/Json.h"
#include "OrvikCore/Plugins/Package/PluginAppSchema.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"
#include "OrvikCore/Plugins/Package/PluginJSON.h"
#include "OrvikCore/Plugins/Package/PluginRegistrations.h"

#include <QSet>

namespace orvik {

namespace {

constexpr QStringView invalidMetadata =
    u"Invalid workspace metadata, matching rules or inspector page references.";

constexpr qsizetype maxTitleBytes = 160;
constexpr qsizetype maxPageTitleBytes = 80;
// Counted on the UTF-8 form, not in characters: 600 two-byte letters make 1,200 bytes and are
// refused.
constexpr qsizetype maxDescriptionBytes = 1024;
constexpr qsizetype maxPages = 8;
constexpr qsizetype maxTables = 8;
constexpr qsizetype maxTableBytes = 512;
constexpr qsizetype maxForms = 4;
constexpr qsizetype maxJobs = 8;
constexpr qsizetype maxJsonBytes = 8192;

// Brings equivalent spellings to one form: "é" as a single code point and "e" followed by a
// combining accent compare equal afterwards.
QString canonical(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

QSet<QString> canonicalSet(const QStringList& texts) {
    QSet<QString> set;
    for (const QString& text : texts)
        set.insert(canonical(text));
    return set;
}

// The set swallows repeats, so three texts with two equivalent ones give 2 against 3 and fail. An
// empty list passes.
bool distinct(const QStringList& texts) { return canonicalSet(texts).size() == texts.size(); }

// Returns one bool for all its rules because they share a single message, invalidMetadata, which
// validate() throws.
bool validMetadata(const PluginWorkspace& workspace, const QStringList& inspectors) {
    if (!pluginItemRules::isItemIdentifier(workspace.id) || !pluginItemRules::isTitle(workspace.title, maxTitleBytes) ||
        workspace.description.toUtf8().size() > maxDescriptionBytes)
        return false;
    if (workspace.pages.isEmpty() || workspace.pages.size() > maxPages)
        return false;
    QStringList pageIDs;
    QStringList pageInspectors;
    for (const PluginWorkspacePage& page : workspace.pages) {
        pageIDs.append(page.id);
        pageInspectors.append(page.inspector);
    }
    // Inspectors must differ as well as ids, so two pages cannot show the same inspector.
    if (!distinct(pageIDs) || !distinct(pageInspectors))
        return false;
    // An empty table list passes here, as a workspace may apply to every readable database.
    const QStringList& tables = workspace.match.tables;
    if (tables.size() > maxTables || !distinct(tables))
        return false;
    for (const QString& table : tables)
        if (table.isEmpty() || table.contains(QChar(u'\0')) || table.toUtf8().size() > maxTableBytes)
            return false;
    const QSet<QString> declared = canonicalSet(inspectors);
    for (const PluginWorkspacePage& page : workspace.pages)
        if (!pluginItemRules::isItemIdentifier(page.id) || !pluginItemRules::isTitle(page.title, maxPageTitleBytes) ||
            !declared.contains(canonical(page.inspector)))
            return false;
    return true;
}

} // namespace

void PluginWorkspace::validate(const QList<PluginInspector>& inspectors, const QList<PluginJob>& declaredJobs) const {
    QStringList inspectorIDs;
    for (const PluginInspector& inspector : inspectors)
        inspectorIDs.append(inspector.id);
    if (!validMetadata(*this, inspectorIDs))
        throw pluginRefusal(invalidMetadata);

    // Absent forms are checked as an empty list, which passes every form rule below.
    const QList<PluginRecordForm> declaredForms = forms.value_or(QList<PluginRecordForm>());
    QStringList formIDs;
    for (const PluginRecordForm& form : declaredForms)
        formIDs.append(form.id);
    if (declaredForms.size() > maxForms || !distinct(formIDs))
        throw pluginRefusal(u"Duplicate or excessive record forms.");
    // With no match tables this set is empty, so a workspace that declares any form must also name
    // that form's table.
    const QSet<QString> tables = canonicalSet(match.tables);
    for (const PluginRecordForm& form : declaredForms) {
        // Throws its own error, which therefore comes before the complaint about the table.
        form.validate();
        if (!tables.contains(canonical(form.table)))
            throw pluginRefusal(u"Record form table must be a workspace match requirement.");
    }

    const QStringList listed = jobs.value_or(QStringList());
    QStringList jobIDs;
    for (const PluginJob& job : declaredJobs)
        jobIDs.append(job.id);
    const QSet<QString> known = canonicalSet(jobIDs);
    // An absent or empty list stays valid. Declared jobs that the workspace does not list are no
    // error; only the reverse is.
    bool jobsValid = listed.size() <= maxJobs && distinct(listed);
    for (const QString& job : listed)
        jobsValid = jobsValid && pluginItemRules::isItemIdentifier(job) && known.contains(canonical(job));
    if (!jobsValid)
        throw pluginRefusal(u"Invalid workspace job references.");

    // The limits on single parts do not bound the total: 8 tables of 512 bytes, a full
    // description, a full title and 8 full page titles already come to 5,920 bytes before ids,
    // jobs, forms and JSON syntax.
    qsizetype jsonBytes = 0;
    try {
        jsonBytes = toJson().size();
    } catch (const JsonError&) {
        // One byte over the limit, so the test below refuses it with the size message instead of
        // letting a JsonError out of validate().
        jsonBytes = maxJsonBytes + 1; // a form value JSON cannot carry
    }
    if (jsonBytes > maxJsonBytes)
        throw pluginRefusal(u"Workspace metadata exceeds 8 KiB.");
}

// MARK: - JSON

void PluginWorkspace::writeJson(CompactJsonWriter& writer) const {
    writer.beginObject();
    writer.member("id", id);
    writer.member("title", title);
    writer.member("description", description);
    writer.key("match");
    writer.beginObject();
    writer.member("tables", match.tables);
    writer.endObject();
    writer.key("pages");
    writer.beginArray();
    for (const PluginWorkspacePage& page : pages) {
        writer.beginObject();
        writer.member("id", page.id);
        writer.member("title", page.title);
        writer.member("inspector", page.inspector);
        writer.endObject();
    }
    writer.endArray();
    writer.optionalMember("jobs", jobs);
    writer.optionalMember("forms", forms);
    writer.endObject();
}

QByteArray PluginWorkspace::toJson() const { return pluginItemRules::compactJson(*this); }

PluginWorkspace PluginWorkspace::fromJson(const JsonReader& reader) {
    PluginWorkspace workspace;
    workspace.id = reader.string(u"id");
    workspace.title = reader.string(u"title");
    workspace.description = reader.string(u"description");
    workspace.match.tables = reader.objectMember(u"match").strings(u"tables");
    // Filled by position: the order must follow the fields of PluginWorkspacePage, and since all
    // three are strings a swap would still compile.
    for (const JsonReader& page : reader.objects(u"pages"))
        workspace.pages.append({page.string(u"id"), page.string(u"title"), page.string(u"inspector")});
    // A missing key leaves `jobs` unset, which operator== tells apart from an empty list although
    // validate() treats both alike.
    if (reader.contains(u"jobs"))
        workspace.jobs = reader.strings(u"jobs");
    workspace.forms = optionalRecordListMember<PluginRecordForm>(reader, u"forms");
    return workspace;
}

PluginWorkspace PluginWorkspace::fromJson(QByteArrayView text) { return fromJson(JsonReader::parse(text)); }

} // namespace orvik
