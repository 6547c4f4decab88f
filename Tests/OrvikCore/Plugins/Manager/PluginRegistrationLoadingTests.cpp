/*
 * Feeds scripted plugin replies through the manager's enabling path and checks which registrations
 * it stores and which it refuses, with the exact sentence given. Small builders make a JSON object
 * that passes as it stands, and the rows then change one detail, so a refusal can be traced to
 * that detail. The JSON is turned into a PluginReply, the runner's script hands it back when the
 * plugin is enabled, and the outcome is read both from the returned future and from the manager's
 * entry. Packages and script have to be in place before discovery and enabling. A second test
 * enables two plugins to show that inspectors are not shared between them.
 */
#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace orvik;
using namespace orvik::test;

namespace {

// Serves both as the package id on disk and as the key into the manager's entries, so the two uses
// must stay equal: `entries.at` throws for an id that is not there.
const QString plugin = QStringLiteral("com.example.a");

// The id and title alone are enough for a command, a table action, a database action or an
// importer; the builders below add the members that the richer kinds need.
QJsonObject item(const QString& id, const QString& title = QStringLiteral("Title")) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("title"), title}};
}
// Takes the object by value, so the caller's object is left as it was and calls can be nested. An
// existing key is replaced, not kept: `with(item(id), "title", x)` overrides the default title,
// which is how rows spoil a single member of a valid object.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value) {
    object.insert(key, value);
    return object;
}
// Ids run from "i0" to "i" followed by count - 1, so 33 commands end at "i32". They are distinct
// and well formed, which leaves the count as the only thing a row built this way can be refused
// for.
QJsonArray items(int count, const std::function<QJsonObject(const QString& id)>& make) {
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(make(QStringLiteral("i%1").arg(i)));
    return list;
}
// The defaults are an accepted pair: a read job that asks for no snapshot. The rows show the two
// go together, as a read job with a snapshot and a write job without one are both refused with the
// job mode sentence.
QJsonObject job(const QString& id, const char* mode = "read", bool snapshot = false) {
    return with(with(item(id), QStringLiteral("mode"), QString::fromUtf8(mode)), QStringLiteral("snapshotBeforeRun"), snapshot);
}
// An empty `types` still writes the member, as an empty array, so the row without storage types
// tests an empty list and not a missing key.
QJsonObject previewer(const QStringList& types) {
    return with(item(QStringLiteral("p")), QStringLiteral("storageTypes"), QJsonArray::fromStringList(types));
}
// The id is fixed, so a list can hold only one of these without also repeating an id.
QJsonObject exporter(const QString& extension) {
    return with(item(QStringLiteral("e")), QStringLiteral("fileExtension"), extension);
}
// Malformed text gives a null document and so an empty object, with no error raised. A slip in one
// of the JSON literals would therefore show up only as an unexpected refusal in the rows that use
// it.
QJsonObject parsed(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }
// A text field; `type` other than "text" makes a field its rules refuse.
QJsonObject field(const QString& id, const char* type = "text") {
    return {{QStringLiteral("id"), id}, {QStringLiteral("type"), QString::fromUtf8(type)},
            {QStringLiteral("label"), QStringLiteral("Label")}, {QStringLiteral("initialValue"), QString()}};
}
// The description is empty and "sections" is an explicit null. The accepted rows built from this
// show that neither stops a registration, while an empty action title does.
QJsonObject inspector(const QString& id, const QJsonArray& fields = {}) {
    return with(with(with(with(item(id), QStringLiteral("description"), QString()), QStringLiteral("actionTitle"),
                          QStringLiteral("Find")),
                     QStringLiteral("fields"), fields),
                QStringLiteral("sections"), QJsonValue::Null);
}
// An App of one "notes" table.
QJsonObject app(const QString& id) {
    // The two raw literals are joined into one JSON text, so the split between them may fall in
    // the middle of an object. The id is added afterwards, which lets one constant text serve for
    // several Apps in a list.
    return with(parsed(R"({"title":"Notes","description":"","migrations":[{"version":1,"tables":[{"name":"notes",)"
                       R"("columns":[{"name":"id","type":"INTEGER","primaryKey":true},{"name":"body","type":"TEXT"}]}]}]})"),
                QStringLiteral("id"), id);
}
// A workspace of "notes" with one page showing `page`.
QJsonObject workspace(const QString& id, const QString& page = QStringLiteral("i")) {
    QJsonObject made = parsed(R"({"title":"Desk","description":"","match":{"tables":["notes"]},"pages":[{"id":"p","title":"P"}]})");
    // `toArray` returns a copy, and so does `toObject` on the next line. Changing the page does
    // not touch `made`, so the new array has to be inserted again under "pages" before the
    // workspace is returned.
    QJsonArray pages = made.value(QStringLiteral("pages")).toArray();
    pages[0] = with(pages[0].toObject(), QStringLiteral("inspector"), page);
    return with(with(made, QStringLiteral("pages"), pages), QStringLiteral("id"), id);
}
// The key column is "id" and the field's own id names the column it edits. A field called "body"
// is accepted, while one called "id" would edit the key and makes the form invalid.
QJsonObject form(const QJsonObject& formField) {
    return {{QStringLiteral("id"), QStringLiteral("f")}, {QStringLiteral("title"), QStringLiteral("Form")},
            {QStringLiteral("table"), QStringLiteral("notes")}, {QStringLiteral("key"), QStringLiteral("id")},
            {QStringLiteral("fields"), QJsonArray{formField}}};
}
// The outer "title" replaces the one `item` put in. `appID` must name an App of the same reply
// unless the row also adds an "appPlugin" member, in which case the App belongs to another plugin
// and a "requires" entry for that plugin goes with it.
QJsonObject templateOf(const QString& id, const QString& appID = QStringLiteral("notes")) {
    return with(with(with(with(item(id), QStringLiteral("description"), QString()), QStringLiteral("app"), appID),
                     QStringLiteral("sampleData"), QJsonArray()),
                QStringLiteral("title"), QStringLiteral("Template"));
}

// A reply holding the command list (empty unless given) and the other members given.
QJsonObject reply(QJsonObject members = {}) {
    // A reply without a command list is refused outright, so rows about other lists need an empty
    // one to get as far as the check they are after. The first row passes a bare object instead of
    // calling this, because the missing list is its subject.
    if (!members.contains(QStringLiteral("commands")))
        members.insert(QStringLiteral("commands"), QJsonArray());
    return members;
}

// For rows where permissions are not the point: with all of these granted, a refusal has to come
// from the content. Rows about a missing permission list only what they grant.
const QStringList everything{QStringLiteral("database.read"),      QStringLiteral("schema.read"),
                             QStringLiteral("database.write"),     QStringLiteral("database.events"),
                             QStringLiteral("selection.read"),     QStringLiteral("file.readSelected"),
                             QStringLiteral("file.writeSelected")};

} // namespace

// One table covers the accepted and the refused replies, and limits are tried on both sides of the
// edge: 32 commands pass and 33 do not, and the same goes for 8 and 9 jobs, 8 and 9 inspectors, 4
// and 5 Apps, and 32 and 33 table actions. Changing a limit means changing both rows of its pair.
TEST(PluginRegistrationLoading, ChecksEveryListInOrder) {
    namespace m = pluginRegistrationMessages;
    // The shared messages are plain character strings, while failures are compared as QString, so
    // they are converted here once for all rows.
    const auto sentence = [](const char* text) { return QString::fromUtf8(text); };
    // Exactly at the title limit: 480 ASCII characters take 480 bytes in UTF-8.
    const QString title480 = QString(480, u'x');
    // Has 480 characters as well, but "é" takes two bytes in UTF-8, so the title is 479 + 2 = 481
    // bytes long. A check that counted characters would let it through; its refusal shows that the
    // limit is on bytes.
    const QString title481 = QString(479, u'x') + QStringLiteral("é");
    struct Row {
        // Shown by SCOPED_TRACE when an expectation fails, which is the only way to tell which row
        // of the loop it came from.
        const char* name;
        // Granted to the package before the reply is checked, since a list may be refused for lack
        // of a permission alone. Previewers and table actions need "selection.read", workspaces
        // need "schema.read", and Apps, templates, importers and record forms need
        // "database.write". Jobs are content with either "database.read" or "schema.read".
        QStringList permissions;
        // Kept as raw JSON so that a row can hold shapes the typed reply would not let it express.
        // References are resolved within the same reply: a workspace names its inspectors and
        // jobs, and a template names its App, so those rows declare both sides.
        QJsonObject reply;
        // List-level refusals use the shared messages, while faults inside a field, page, App or
        // template have sentences of their own. Nine jobs give the jobs message, but one job with
        // a "colour" field gives "Unsupported inspector field type."
        QString expected; // empty: the registrations are stored
    };
    // One well-formed item with the id "a", used under several list names. Rows that refuse it do
    // so for the permissions granted, as the item itself is valid.
    const QJsonArray one = {item(QStringLiteral("a"))};
    // Ids begin with a lower-case letter and go on with lower-case letters, digits or hyphens, 80
    // characters at most: "b" and 79 hyphens pass, "b" and 80 zeros do not. An id must be unique
    // within its list only, so a job and a command may both be "a". Titles differ by kind: three
    // spaces pass for a command, but a blank title is refused for a job or a table action. File
    // extensions stop at 10 characters and must be lower case.
    const Row rows[] = {
        {"no command list", {}, QJsonObject{}, sentence(m::commands)},
        {"an empty command list", {}, reply(), {}},
        {"32 commands", {}, reply({{"commands", items(32, [](const QString& id) { return item(id); })}}), {}},
        {"33 commands", {}, reply({{"commands", items(33, [](const QString& id) { return item(id); })}}), sentence(m::commands)},
        {"one-letter and 80-character ids", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a")), item(QStringLiteral("b") + QString(79, u'-'))}}}), {}},
        {"81-character id", {}, reply({{"commands", QJsonArray{item(QStringLiteral("b") + QString(80, u'0'))}}}), sentence(m::commands)},
        {"upper-case first letter", {}, reply({{"commands", QJsonArray{item(QStringLiteral("Ab"))}}}), sentence(m::commands)},
        {"digit first", {}, reply({{"commands", QJsonArray{item(QStringLiteral("1a"))}}}), sentence(m::commands)},
        {"hyphen first", {}, reply({{"commands", QJsonArray{item(QStringLiteral("-a"))}}}), sentence(m::commands)},
        {"underscore", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a_b"))}}}), sentence(m::commands)},
        {"final line break", {}, reply({{"commands", QJsonArray{item(QStringLiteral("ab\n"))}}}), sentence(m::commands)},
        {"duplicate command ids", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a")), item(QStringLiteral("a"))}}}), sentence(m::commands)},
        {"command title of three spaces", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a"), QStringLiteral("   "))}}}), {}},
        {"command title of 480 bytes", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a"), title480)}}}), {}},
        {"command title of 481 bytes", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a"), title481)}}}), sentence(m::commands)},
        {"empty command title", {}, reply({{"commands", QJsonArray{item(QStringLiteral("a"), QString())}}}), sentence(m::commands)},

        {"a job and a command share an id", {QStringLiteral("database.read")}, reply({{"commands", one}, {"jobs", QJsonArray{job(QStringLiteral("a"))}}}), {}},
        {"8 jobs", {QStringLiteral("schema.read")}, reply({{"jobs", items(8, [](const QString& id) { return job(id); })}}), {}},
        {"9 jobs", {QStringLiteral("schema.read")}, reply({{"jobs", items(9, [](const QString& id) { return job(id); })}}), sentence(m::jobs)},
        {"duplicate job ids", {QStringLiteral("database.events")}, reply({{"jobs", QJsonArray{job(QStringLiteral("a")), job(QStringLiteral("a"))}}}), sentence(m::jobs)},
        {"jobs without read permission", {}, reply({{"jobs", QJsonArray{job(QStringLiteral("a"))}}}), sentence(m::jobs)},
        {"job title of spaces", {QStringLiteral("database.read")}, reply({{"jobs", QJsonArray{with(job(QStringLiteral("a")), QStringLiteral("title"), QStringLiteral(" \n "))}}}), sentence(m::jobs)},
        {"read job asking for a snapshot", {QStringLiteral("database.read")}, reply({{"jobs", QJsonArray{job(QStringLiteral("a"), "read", true)}}}), sentence(m::jobModes)},
        {"write job without a snapshot", everything, reply({{"jobs", QJsonArray{job(QStringLiteral("a"), "write", false)}}}), sentence(m::jobModes)},
        {"write job without database.write", {QStringLiteral("database.read")}, reply({{"jobs", QJsonArray{job(QStringLiteral("a"), "write", true)}}}), sentence(m::jobModes)},
        {"write job", everything, reply({{"jobs", QJsonArray{job(QStringLiteral("a"), "write", true)}}}), {}},

        {"blob previewer", {QStringLiteral("selection.read")}, reply({{"previewers", QJsonArray{previewer({QStringLiteral("blob")})}}}), {}},
        {"previewer without storage types", {QStringLiteral("selection.read")}, reply({{"previewers", QJsonArray{previewer({})}}}), sentence(m::previewers)},
        {"text twice", {QStringLiteral("selection.read")}, reply({{"previewers", QJsonArray{previewer({QStringLiteral("text"), QStringLiteral("text")})}}}), sentence(m::previewers)},
        {"another storage type", {QStringLiteral("selection.read")}, reply({{"previewers", QJsonArray{previewer({QStringLiteral("csv")})}}}), sentence(m::previewers)},
        {"previewer without selection.read", {}, reply({{"previewers", QJsonArray{previewer({QStringLiteral("text")})}}}), sentence(m::previewers)},

        {"job with a field", {QStringLiteral("database.read")}, reply({{"jobs", QJsonArray{with(job(QStringLiteral("a")), QStringLiteral("fields"), QJsonArray{field(QStringLiteral("q"))})}}}), {}},
        {"job with two fields of one id", {QStringLiteral("database.read")},
         reply({{"jobs", QJsonArray{with(job(QStringLiteral("a")), QStringLiteral("fields"), QJsonArray{field(QStringLiteral("q")), field(QStringLiteral("q"))})}}}),
         QStringLiteral("Fields exceed count, uniqueness or byte limits.")},
        {"job field of an unknown type", {QStringLiteral("database.read")},
         reply({{"jobs", QJsonArray{with(job(QStringLiteral("a")), QStringLiteral("fields"), QJsonArray{field(QStringLiteral("q"), "colour")})}}}),
         QStringLiteral("Unsupported inspector field type.")},

        {"8 inspectors", {}, reply({{"inspectors", items(8, [](const QString& id) { return inspector(id); })}}), {}},
        {"9 inspectors", {}, reply({{"inspectors", items(9, [](const QString& id) { return inspector(id); })}}), sentence(m::inspectors)},
        {"inspector with a field of an unknown type", {}, reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"), {field(QStringLiteral("q"), "colour")})}}}),
         QStringLiteral("Unsupported inspector field type.")},
        {"inspector with an empty action title", {}, reply({{"inspectors", QJsonArray{with(inspector(QStringLiteral("i")), QStringLiteral("actionTitle"), QString())}}}),
         QStringLiteral("Invalid inspector page.")},
        {"4 apps", everything, reply({{"apps", items(4, [](const QString& id) { return app(id); })}}), {}},
        {"apps without database.write", {QStringLiteral("database.read")}, reply({{"apps", QJsonArray{app(QStringLiteral("a"))}}}), sentence(m::apps)},
        {"5 apps", everything, reply({{"apps", items(5, [](const QString& id) { return app(id); })}}), sentence(m::apps)},
        {"app without migrations", everything, reply({{"apps", QJsonArray{with(app(QStringLiteral("a")), QStringLiteral("migrations"), QJsonArray())}}}),
         QStringLiteral("Invalid app metadata or ordered migration versions.")},
        {"workspace", {QStringLiteral("schema.read")}, reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}}, {"workspaces", QJsonArray{workspace(QStringLiteral("w"))}}}), {}},
        {"workspaces without schema.read", {QStringLiteral("database.read")},
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}}, {"workspaces", QJsonArray{workspace(QStringLiteral("w"))}}}), sentence(m::workspaces)},
        {"workspace page of an undeclared inspector", {QStringLiteral("schema.read")},
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}}, {"workspaces", QJsonArray{workspace(QStringLiteral("w"), QStringLiteral("other"))}}}),
         QStringLiteral("Invalid workspace metadata, matching rules or inspector page references.")},
        {"workspace of an undeclared job", {QStringLiteral("schema.read")},
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("jobs"), QJsonArray{QStringLiteral("j")})}}}),
         QStringLiteral("Invalid workspace job references.")},
        {"workspace of a declared job", {QStringLiteral("schema.read")},
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}}, {"jobs", QJsonArray{job(QStringLiteral("j"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("jobs"), QJsonArray{QStringLiteral("j")})}}}),
         {}},
        {"record forms without database.write", {QStringLiteral("schema.read"), QStringLiteral("database.read")},
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{form(field(QStringLiteral("body")))})}}}),
         sentence(m::recordForms)},
        {"record forms", everything,
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{form(field(QStringLiteral("body")))})}}}),
         {}},
        {"record form editing its key", everything,
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{form(field(QStringLiteral("id")))})}}}),
         QStringLiteral("Invalid record form.")},
        {"record form field of an unknown type", everything,
         reply({{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
                {"workspaces", QJsonArray{with(workspace(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{form(field(QStringLiteral("body"), "colour"))})}}}),
         QStringLiteral("Unsupported inspector field type.")},
        {"template of this plugin's App", everything, reply({{"apps", QJsonArray{app(QStringLiteral("notes"))}}, {"templates", QJsonArray{templateOf(QStringLiteral("t"))}}}), {}},
        {"duplicate templates", everything,
         reply({{"apps", QJsonArray{app(QStringLiteral("notes"))}}, {"templates", QJsonArray{templateOf(QStringLiteral("t")), templateOf(QStringLiteral("t"))}}}),
         sentence(m::templates)},
        {"templates without database.write", {QStringLiteral("database.read")}, reply({{"templates", QJsonArray{templateOf(QStringLiteral("t"))}}}), sentence(m::templates)},
        {"template of an undeclared App", everything, reply({{"apps", QJsonArray{app(QStringLiteral("notes"))}}, {"templates", QJsonArray{templateOf(QStringLiteral("t"), QStringLiteral("other"))}}}),
         QStringLiteral("Missing template app dependency.")},
        // An App owned by another plugin is not looked for among this reply's Apps.
        {"template of another plugin's App", everything,
         reply({{"apps", QJsonArray{app(QStringLiteral("notes"))}},
                {"templates", QJsonArray{with(with(templateOf(QStringLiteral("t"), QStringLiteral("other")), QStringLiteral("appPlugin"), QStringLiteral("com.example.b")),
                                              QStringLiteral("requires"), parsed(R"({"a":[{"id":"com.example.b","minimumVersion":"1.0.0"}]})").value(QStringLiteral("a")))}}}),
         {}},
        {"template field of an unknown type", everything,
         reply({{"apps", QJsonArray{app(QStringLiteral("notes"))}},
                {"templates", QJsonArray{with(templateOf(QStringLiteral("t")), QStringLiteral("fields"), QJsonArray{field(QStringLiteral("q"), "colour")})}}}),
         QStringLiteral("Unsupported inspector field type.")},

        {"32 table actions", {QStringLiteral("selection.read")}, reply({{"tableActions", items(32, [](const QString& id) { return item(id); })}}), {}},
        {"33 table actions", {QStringLiteral("selection.read")}, reply({{"tableActions", items(33, [](const QString& id) { return item(id); })}}), sentence(m::tableActions)},
        {"table action title of three spaces", {QStringLiteral("selection.read")}, reply({{"tableActions", QJsonArray{item(QStringLiteral("a"), QStringLiteral("   "))}}}), sentence(m::tableActions)},
        {"table actions without selection.read", {}, reply({{"tableActions", one}}), sentence(m::tableActions)},
        {"database actions without read permission", {QStringLiteral("selection.read")}, reply({{"databaseActions", one}}), sentence(m::databaseActions)},
        {"importers without database.write", {QStringLiteral("file.readSelected")}, reply({{"importers", one}}), sentence(m::importers)},
        {"csv importer", everything, reply({{"importers", QJsonArray{with(item(QStringLiteral("i")), QStringLiteral("nativeFormat"), QStringLiteral("csv"))}}}), {}},
        {"xml importer", everything, reply({{"importers", QJsonArray{with(item(QStringLiteral("i")), QStringLiteral("nativeFormat"), QStringLiteral("xml"))}}}), sentence(m::nativeImporter)},
        {"exporters with read only", {QStringLiteral("database.read")}, reply({{"exporters", QJsonArray{exporter(QStringLiteral("csv"))}}}), sentence(m::exporters)},
        {"10-character extension", everything, reply({{"exporters", QJsonArray{exporter(QStringLiteral("abcde12345"))}}}), {}},
        {"11-character extension", everything, reply({{"exporters", QJsonArray{exporter(QStringLiteral("abcde123456"))}}}), sentence(m::exporters)},
        {"upper-case extension", everything, reply({{"exporters", QJsonArray{exporter(QStringLiteral("CSV"))}}}), sentence(m::exporters)},
        {"json exporter", everything, reply({{"exporters", QJsonArray{with(exporter(QStringLiteral("json")), QStringLiteral("nativeFormat"), QStringLiteral("json"))}}}), sentence(m::nativeExporter)},
        {"table action of another mode", {QStringLiteral("selection.read")}, reply({{"tableActions", QJsonArray{with(item(QStringLiteral("a")), QStringLiteral("mode"), QStringLiteral("delete"))}}}), sentence(m::writeActions)},
        {"write action without database.write", {QStringLiteral("database.read")}, reply({{"databaseActions", QJsonArray{with(item(QStringLiteral("a")), QStringLiteral("mode"), QStringLiteral("write"))}}}), sentence(m::writeActions)},
        {"write database action", everything, reply({{"databaseActions", QJsonArray{with(item(QStringLiteral("a")), QStringLiteral("mode"), QStringLiteral("write"))}}}), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh roots and a fresh manager for every row, so that an entry or error left by one row
        // cannot decide the next.
        ManagerRoots roots;
        ManagerRoots::addPackage(roots.user(), plugin, row.permissions);
        // Goes through JSON text and the reply parser rather than building a PluginReply by hand,
        // so the row covers parsing as well as the checks. The parsed value also serves below as
        // the expected content of the entry.
        const PluginReply answer = PluginReply::fromJson(QJsonDocument(row.reply).toJson(QJsonDocument::Compact));
        // The request is ignored, as only one plugin exists and it is run only to register. The
        // reply is captured by value, so the script does not depend on the loop's local variable.
        roots.runner->script = [answer](const PluginRequest&) -> std::optional<PluginReply> { return answer; };
        roots.discover();
        // Waits for the enabling to finish and gives the failure's text, or "(no failure)" when it
        // succeeded, so both outcomes can be compared as strings.
        const QString failure = failureOf(roots.manager->setEnabled(plugin, true, true));
        // The entry is looked up inside `onManager` and returned by value, so the checks below
        // read a copy and not the manager's own state.
        const PluginManager::Core::Entry entry = roots.onManager([&] { return roots.core().entries.at(plugin); });
        // Holds for refused rows too: a bad reply makes the future fail and records an error, but
        // the plugin stays switched on.
        EXPECT_TRUE(entry.enabled);
        if (row.expected.isEmpty()) {
            EXPECT_EQ(failure, QStringLiteral("(no failure)"));
            EXPECT_EQ(entry.registrationError, std::nullopt);
            // A list the reply does not mention must end up empty in the entry, hence the empty
            // fallback. For the row with only an empty command list, jobs and exporters are both
            // compared with empty lists.
            EXPECT_EQ(entry.commands, answer.commands.value_or(QList<PluginCommand>()));
            EXPECT_EQ(entry.jobs, answer.jobs.value_or(QList<PluginJob>()));
            EXPECT_EQ(entry.exporters, answer.exporters.value_or(QList<PluginExporter>()));
            continue;
        }
        EXPECT_EQ(failure, row.expected);
        // The same sentence has to reach both places: the caller gets it from the future, and the
        // entry keeps it for later readers.
        EXPECT_EQ(entry.registrationError, row.expected);
        // Nothing is stored from a refused reply.
        EXPECT_TRUE(entry.commands.isEmpty() && entry.jobs.isEmpty() && entry.previewers.isEmpty() &&
                    entry.tableActions.isEmpty() && entry.exporters.isEmpty());
    }
}

// A workspace page may show only its own plugin's inspectors: one of another enabled plugin, of
// the same id, does not count.
TEST(PluginRegistrationLoading, AWorkspacePageOfAnotherPluginsInspectorIsRefused) {
    const QString other = QStringLiteral("com.example.b");
    ManagerRoots roots;
    // Both plugins get "schema.read", which a workspace needs. Without it the borrowing plugin
    // would be refused for its permissions, before the page reference mattered.
    ManagerRoots::addPackage(roots.user(), plugin, {QStringLiteral("schema.read")});
    ManagerRoots::addPackage(roots.user(), other, {QStringLiteral("schema.read")});
    // Declares an inspector "i" of its own, but its page shows "shared". The refusal is thus about
    // which inspector is named, not about the plugin having none.
    const PluginReply borrowing = PluginReply::fromJson(QJsonDocument(reply(
        {{"inspectors", QJsonArray{inspector(QStringLiteral("i"))}},
         {"workspaces", QJsonArray{workspace(QStringLiteral("w"), QStringLiteral("shared"))}}})).toJson());
    const PluginReply owning = PluginReply::fromJson(
        QJsonDocument(reply({{"inspectors", QJsonArray{inspector(QStringLiteral("shared"))}}})).toJson());
    // One script answers for both plugins, so it tells them apart by the id found in the plugin's
    // source. This works because neither id is part of the other.
    roots.runner->script = [borrowing, owning, other](const PluginRequest& request) -> std::optional<PluginReply> {
        return request.source.contains(other) ? owning : borrowing;
    };
    roots.discover();
    // The owner goes first, so "shared" is already registered when the borrowing reply is checked.
    // In the other order the refusal would prove only that no such inspector existed yet.
    EXPECT_EQ(failureOf(roots.manager->setEnabled(other, true, true)), QStringLiteral("(no failure)"));
    EXPECT_EQ(failureOf(roots.manager->setEnabled(plugin, true, true)),
              QStringLiteral("Invalid workspace metadata, matching rules or inspector page references."));
    // The whole reply is refused, so the workspace must not be stored even though its own shape is
    // valid.
    const auto workspaces = roots.onManager([&] { return roots.core().entries.at(plugin).workspaces; });
    EXPECT_TRUE(workspaces.isEmpty());
}
