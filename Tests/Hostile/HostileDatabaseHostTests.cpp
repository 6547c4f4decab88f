// Hostile database calls through the real runner into the real plugin database host: each row is
// what a plugin asked for and what it, and the file afterwards, must see.

#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginIsolation.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"

#include "Support/FullDiskVfs.h"
#include "Support/HeldClock.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

namespace orvik {
namespace {

const QString runner = QStringLiteral(ORVIK_PLUGIN_RUNNER);

QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "(unreadable)";
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

class HostileDatabaseHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PluginIsolation::available(runner)) << "the runner does not pass its own isolation check";
        path = QFileInfo(databases.create(QStringLiteral("host.sqlite"),
                                          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                                          "INSERT INTO notes(body) VALUES('kept');"
                                          "CREATE TABLE bulk(id INTEGER PRIMARY KEY, body TEXT);"
                                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                                          " INSERT INTO bulk(body) SELECT printf('%.200000c', 'x') FROM n;"))
                   .canonicalFilePath();
        // The session's clock stands still: these cases are about what a write leaves, not about
        // its time limit, which a loaded machine could otherwise reach first. The run's deadline
        // comes from the runtime's real clock, after the held reading.
        database = std::make_shared<PluginDatabase>(path, held.clock());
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
        PluginRuntime runtime(runner, test::runnerAdmission(), test::patientTimeout);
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
    test::HeldClock held;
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

TEST_F(HostileDatabaseHostTest, AMalformedPlanInTheReplyFailsTheRun) {
    struct Row {
        const char* plan;
        const char* sentence;
    };
    const Row rows[] = {
        {"jobMutations: [{ sql: 'DELETE FROM notes', parameters: [] }]",
         "Missing the key \"\u2068jobMutations[0].expectedChanges\u2069\"."},
        {"jobMutations: [{ sql: 'DELETE FROM notes', parameters: [], expectedChanges: '1' }]",
         "Expected an integer at \"\u2068jobMutations[0].expectedChanges\u2069\"."},
        {"jobMaterialization: { app: 'a', table: 'notes', columns: ['body'], sql: 7, parameters: [] }",
         "Expected a string at \"\u2068jobMaterialization.sql\u2069\"."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plan);
        EXPECT_EQ(run(QStringLiteral("function main() { return { %1, output: { title: 't', text: 'ran' } }; }")
                          .arg(QString::fromUtf8(row.plan)),
                      {}),
                  QString::fromUtf8(row.sentence));
    }
    // Well-formed, the plan reaches the requester, whose limits judge it.
    EXPECT_EQ(run(QStringLiteral("function main() { return { jobMutations: [{ sql: 'DELETE FROM notes', parameters: [],"
                                 " expectedChanges: -1 }], output: { title: 't', text: 'ran' } }; }"),
                  {}),
              u"ran");
}

TEST_F(HostileDatabaseHostTest, AWriteRefusedByAFullDiskLeavesTheFileAsItWasAndReadable) {
    // 8 MB of new rows, more than the page cache holds: SQLite writes pages to the file before the
    // commit, and the first that would grow it is refused.
    const char* const doubling = "orvik.transaction([{ sql: 'UPDATE bulk SET body = body || body', expectedChanges: 20 }])"
                                 ".rows.length";
    const QSet<QString> writer{QStringLiteral("database.read"), QStringLiteral("database.write")};
    const QByteArray before = fileHash(path);
    QString seen;
    {
        const test::FullDiskVfs::Scope full(path);
        seen = run(steps({doubling, "orvik.rows(orvik.query('SELECT body FROM notes ORDER BY id'))[0][0]"}), writer);
    }
    EXPECT_EQ(seen, QStringLiteral("database or disk is full | kept"));
    EXPECT_EQ(fileHash(path), before);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
    // With space again, the same write commits.
    EXPECT_EQ(run(steps({doubling, "orvik.rows(orvik.query('SELECT length(body) FROM bulk WHERE id = 20'))[0][0]"}), writer),
              QStringLiteral("1 | 400000"));
}

TEST_F(HostileDatabaseHostTest, AFailedWriteThatCannotBeUndoneSaysWhatToDo) {
    const QByteArray before = fileHash(path);
    QString seen;
    {
        // The file takes no write at all, so the rollback cannot put the old pages back either.
        const test::FullDiskVfs::Scope failing(path, true);
        seen = run(steps({"orvik.transaction([{ sql: 'UPDATE bulk SET body = body || body', expectedChanges: 20 }])"
                          ".rows.length"}),
                   {QStringLiteral("database.write")});
    }
    EXPECT_EQ(seen, QStringLiteral("database or disk is full. The database file still holds the failed write. Free disk "
                                   "space, then unlock the database and save any change: that rolls the failed write back."));
    // Saving a change then restores the file first, and the change commits on it.
    EXPECT_EQ(run(steps({"orvik.transaction([{ sql: 'DELETE FROM notes', expectedChanges: 1 }]).rows.length",
                         "orvik.rows(orvik.query('SELECT length(body) FROM bulk WHERE id = 20'))[0][0]"}),
                  {QStringLiteral("database.read"), QStringLiteral("database.write")}),
              QStringLiteral("1 | 200000"));
    EXPECT_NE(fileHash(path), before);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
}

} // namespace
} // namespace orvik
