#include "OrvikCore/Plugins/Support/ManagerRoots.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace orvik;
using namespace orvik::test;

namespace {

const QString plugin = QStringLiteral("com.example.a");

QJsonObject item(const QString& id, const QString& title = QStringLiteral("Title")) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("title"), title}};
}
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value) {
    object.insert(key, value);
    return object;
}
QJsonArray items(int count, const std::function<QJsonObject(const QString& id)>& make) {
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(make(QStringLiteral("i%1").arg(i)));
    return list;
}
QJsonObject job(const QString& id, const char* mode = "read", bool snapshot = false) {
    return with(with(item(id), QStringLiteral("mode"), QString::fromUtf8(mode)), QStringLiteral("snapshotBeforeRun"), snapshot);
}
QJsonObject previewer(const QStringList& types) {
    return with(item(QStringLiteral("p")), QStringLiteral("storageTypes"), QJsonArray::fromStringList(types));
}
QJsonObject exporter(const QString& extension) {
    return with(item(QStringLiteral("e")), QStringLiteral("fileExtension"), extension);
}
// A reply holding the command list (empty unless given) and the other members given.
QJsonObject reply(QJsonObject members = {}) {
    if (!members.contains(QStringLiteral("commands")))
        members.insert(QStringLiteral("commands"), QJsonArray());
    return members;
}

const QStringList everything{QStringLiteral("database.read"),      QStringLiteral("schema.read"),
                             QStringLiteral("database.write"),     QStringLiteral("database.events"),
                             QStringLiteral("selection.read"),     QStringLiteral("file.readSelected"),
                             QStringLiteral("file.writeSelected")};

} // namespace

TEST(PluginRegistrationLoading, ChecksEveryListInOrder) {
    namespace m = pluginRegistrationMessages;
    const auto sentence = [](const char* text) { return QString::fromUtf8(text); };
    const QString title480 = QString(480, u'x');
    const QString title481 = QString(479, u'x') + QStringLiteral("é");
    struct Row {
        const char* name;
        QStringList permissions;
        QJsonObject reply;
        QString expected; // empty: the registrations are stored
    };
    const QJsonArray one = {item(QStringLiteral("a"))};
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

        {"8 inspectors", {}, reply({{"inspectors", items(8, [](const QString& id) { return item(id); })}}), {}},
        {"9 inspectors", {}, reply({{"inspectors", items(9, [](const QString& id) { return item(id); })}}), sentence(m::inspectors)},
        {"apps without database.write", {QStringLiteral("database.read")}, reply({{"apps", one}}), sentence(m::apps)},
        {"5 apps", everything, reply({{"apps", items(5, [](const QString& id) { return item(id); })}}), sentence(m::apps)},
        {"workspaces without schema.read", {QStringLiteral("database.read")}, reply({{"workspaces", one}}), sentence(m::workspaces)},
        {"record forms without database.write", {QStringLiteral("schema.read"), QStringLiteral("database.read")},
         reply({{"workspaces", QJsonArray{with(item(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{QJsonObject()})}}}), sentence(m::recordForms)},
        {"record forms", everything, reply({{"workspaces", QJsonArray{with(item(QStringLiteral("w")), QStringLiteral("forms"), QJsonArray{QJsonObject()})}}}), {}},
        {"duplicate templates", everything, reply({{"templates", QJsonArray{item(QStringLiteral("t")), item(QStringLiteral("t"))}}}), sentence(m::templates)},
        {"templates without database.write", {QStringLiteral("database.read")}, reply({{"templates", one}}), sentence(m::templates)},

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
        ManagerRoots roots;
        ManagerRoots::addPackage(roots.user(), plugin, row.permissions);
        const PluginReply answer = PluginReply::fromJson(QJsonDocument(row.reply).toJson(QJsonDocument::Compact));
        roots.runner->script = [answer](const PluginRequest&) -> std::optional<PluginReply> { return answer; };
        roots.discover();
        const QString failure = failureOf(roots.manager->setEnabled(plugin, true, true));
        const PluginManager::Core::Entry entry = roots.onManager([&] { return roots.core().entries.at(plugin); });
        EXPECT_TRUE(entry.enabled);
        if (row.expected.isEmpty()) {
            EXPECT_EQ(failure, QStringLiteral("(no failure)"));
            EXPECT_EQ(entry.registrationError, std::nullopt);
            EXPECT_EQ(entry.commands, answer.commands.value_or(QList<PluginCommand>()));
            EXPECT_EQ(entry.jobs, answer.jobs.value_or(QJsonArray()));
            EXPECT_EQ(entry.exporters, answer.exporters.value_or(QJsonArray()));
            continue;
        }
        EXPECT_EQ(failure, row.expected);
        EXPECT_EQ(entry.registrationError, row.expected);
        // Nothing is stored from a refused reply.
        EXPECT_TRUE(entry.commands.isEmpty() && entry.jobs.isEmpty() && entry.previewers.isEmpty() &&
                    entry.tableActions.isEmpty() && entry.exporters.isEmpty());
    }
}
