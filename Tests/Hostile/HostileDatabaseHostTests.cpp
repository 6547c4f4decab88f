// Hostile database calls through the real runner into the real plugin database host: each row is
// what a plugin asked for and what it, and the file afterwards, must see.

#include "OrvikCore/Plugins/PluginDatabase.h"
#include "OrvikCore/Plugins/PluginIsolation.h"
#include "OrvikCore/Plugins/PluginRuntime.h"
#include "OrvikCore/Plugins/PluginWritePolicy.h"

#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

namespace orvik {
namespace {

const QString runner = QStringLiteral(ORVIK_PLUGIN_RUNNER);

class HostileDatabaseHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PluginIsolation::available(runner)) << "the runner does not pass its own isolation check";
        path = QFileInfo(databases.create(QStringLiteral("host.sqlite"),
                                          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                                          "INSERT INTO notes(body) VALUES('kept');"))
                   .canonicalFilePath();
        database = std::make_shared<PluginDatabase>(path);
        database->prepare().waitForFinished();
        database->writePolicy()->update(true);
    }

    // The text of the plugin's output, or the run's sentence. The plugin holds `permissions` and,
    // with "database.write", a ticket and a receipt of its own.
    QString run(const QString& source, const QSet<QString>& permissions) {
        PluginRequest request;
        request.requiresIsolation = true;
        request.databaseAvailable = true;
        request.command = QStringLiteral("attack");
        request.source = source;
        std::optional<std::int64_t> ticket;
        std::shared_ptr<PluginWriteReceipt> receipt;
        if (permissions.contains(QStringLiteral("database.write"))) {
            ticket = database->writePolicy()->ticket();
            receipt = std::make_shared<PluginWriteReceipt>();
        }
        PluginRuntime runtime(runner, test::patientTimeout);
        const test::RunOutcome outcome = test::outcome(runtime.invoke(
            request, [&](const PluginDatabaseCall& call, double deadline) {
                return database->handle(call, permissions, ticket, receipt, deadline);
            }));
        if (const PluginReply* reply = std::get_if<PluginReply>(&outcome))
            return reply->output ? reply->output->text : QStringLiteral("(no output)");
        return std::get<QString>(outcome);
    }

    // A plugin body whose output is the sentence of each step's error, or "ok", joined by " | ".
    static QString steps(std::initializer_list<const char*> expressions) {
        QString body = QStringLiteral("function main() { const seen = [];");
        for (const char* expression : expressions)
            body += QStringLiteral(" try { seen.push(String(%1)); } catch (e) { seen.push(e.message); }")
                        .arg(QString::fromUtf8(expression));
        return body + QStringLiteral(" return { output: { title: 't', text: seen.join(' | ') } }; }");
    }

    test::TemporaryDatabases databases;
    QString path;
    std::shared_ptr<PluginDatabase> database;
};

TEST_F(HostileDatabaseHostTest, ChangeEventsAreNotServedByTheDatabaseCallPath) {
    const QString unsupported = QStringLiteral("Unsupported database operation. Plugin writes are not available.");
    for (const QSet<QString>& permissions :
         {QSet<QString>{QStringLiteral("database.events")}, QSet<QString>{QStringLiteral("database.read")}}) {
        EXPECT_EQ(run(steps({"orvik.changes().rows.length", "orvik.onChange('0').rows.length"}), permissions),
                  unsupported + QStringLiteral(" | ") + unsupported);
    }
}

} // namespace
} // namespace orvik
