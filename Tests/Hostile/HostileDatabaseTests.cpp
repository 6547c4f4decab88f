// Hostile and awkward database work through the real runner and the plugin database host: files
// whose schema the host must still load, reads built to run for a long time, and what the session
// answers afterwards.

#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Plugins/Runtime/PluginRuntime.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"

#include "Hostile/HostileSupport.h"
#include "Support/PluginRunSupport.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace orvik {
namespace {

QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

QString integrity(const QString& path) {
    const auto connection = SQLiteConnection::open(path, {});
    SQLiteStatement check = connection->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
    return check.step() ? check.value(0).textValue() : QString();
}

const QSet<QString> everything{QStringLiteral("database.read"), QStringLiteral("schema.read"),
                               QStringLiteral("database.write")};

// Every call of the plugin source's `main` is wrapped so that a failing call reads as its message.
QString script(const char* body) {
    return QStringLiteral("function attempt(f) { try { return String(f()); } catch (e) { return e.message; } }\n"
                          "function main() { return { output: { title: 't', text: [%1].join(' | ') } }; }")
        .arg(QString::fromUtf8(body));
}

class HostileDatabaseTest : public test::HostileRunTest {
protected:
    // Runs `source` against `session` with every database permission and a write ticket.
    QString run(PluginDatabase& session, const QString& source,
                std::shared_ptr<PluginWriteReceipt> receipt = std::make_shared<PluginWriteReceipt>()) {
        session.writePolicy()->update(true);
        const auto ticket = session.writePolicy()->ticket();
        PluginRuntime runtime(test::hostileRunner, test::runnerAdmission(), test::patientTimeout);
        const auto handler = [&](const PluginDatabaseCall& call, double deadline) {
            return session.handle(call, everything, ticket, receipt, deadline);
        };
        return test::result(test::outcome(runtime.invoke(test::isolated(source), handler)));
    }

    test::TemporaryDatabases databases;
};

// A healthy file whose schema calls a JSON function where SQLite evaluates it for every write: the
// host's write connections distrust the schema, so such a file is refused before anything is
// recorded, and reads go on.
TEST_F(HostileDatabaseTest, ASchemaWithJsonFunctionsIsRefusedForWritesBeforeTheHistory) {
    struct Row {
        const char* schema;
        const char* function;
    };
    const Row rows[] = {
        {"CREATE TABLE settings(doc TEXT CHECK(json_valid(doc)));", "json_valid"},
        {"CREATE TABLE settings(doc TEXT, mode AS (json_extract(doc, '$.mode')));", "json_extract"},
        {"CREATE TABLE settings(doc TEXT); CREATE INDEX settings_kind ON settings(json_type(doc));", "json_type"},
        // The message names the object first: a name that reads like the message does not mislead.
        {"CREATE TABLE \"x - unsafe use of y()\"(doc TEXT CHECK(json_array_length(doc) > 0));", "json_array_length"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.schema);
        const QString path = databases.path(QStringLiteral("json-%1.sqlite").arg(++index));
        test::makeDatabase(path, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'a');");
        test::makeDatabase(path, row.schema);
        PluginDatabase session(path);
        session.prepare().waitForFinished();
        auto store = std::make_shared<test::FakeHistoryStore>();
        auto receipt = std::make_shared<PluginWriteReceipt>(
            PluginHistoryContext{store, QStringLiteral("com.example.notes"), QStringLiteral("Edit notes")});
        const QByteArray before = fileHash(path);

        EXPECT_EQ(run(session,
                      script("attempt(() => orvik.transaction([{ sql: \"UPDATE notes SET body = 'b' WHERE id = 1\","
                             " expectedChanges: 1 }]).rows[0][0].value),"
                             " attempt(() => orvik.query('SELECT body FROM notes').rows[0][0].value)"),
                      receipt),
                  QStringLiteral("This database's schema uses \u2068%1\u2069() in a constraint, generated column or index, which "
                                 "plugin writes cannot run safely. No changes were made. | a")
                      .arg(QString::fromUtf8(row.function)));
        EXPECT_TRUE(store->begun.isEmpty());
        EXPECT_FALSE(receipt->didCommit());
        EXPECT_EQ(fileHash(path), before);
        EXPECT_EQ(integrity(path), QStringLiteral("ok"));
    }
}

// LIKE, GLOB and instr() work inside one step of the statement, where the progress handler never
// looks: they check the read's deadline themselves. The session's clock reads the deadline once
// and is past it from the next reading on, so only a function that looks can stop in time.
TEST_F(HostileDatabaseTest, SlowPatternReadsStopAtTheDeadlineAndTheSessionAnswersAfterwards) {
    const QString path = databases.create(QStringLiteral("pages.sqlite"), R"(
        CREATE TABLE pages(id INTEGER PRIMARY KEY, body TEXT);
        INSERT INTO pages VALUES (1, replace(hex(zeroblob(100000)), '0', 'a')),
                                 (2, replace(hex(zeroblob(500000)), '0', 'a'));
    )");
    const char* const reads[] = {
        "orvik.query('SELECT body LIKE ? FROM pages WHERE id = 1', ['%' + 'a'.repeat(48998) + 'b'])",
        "orvik.query(\"SELECT body LIKE ? ESCAPE '!' FROM pages WHERE id = 1\", ['%' + 'a'.repeat(48998) + '!_'])",
        "orvik.query('SELECT body GLOB ? FROM pages WHERE id = 1', ['*' + 'a'.repeat(48998) + 'b'])",
        "orvik.query('SELECT instr(body, ?) FROM pages WHERE id = 2', ['a'.repeat(60000) + 'b'])",
    };
    for (const char* read : reads) {
        SCOPED_TRACE(read);
        auto readings = std::make_shared<std::atomic<int>>(0);
        const double start = monotonicSeconds();
        PluginDatabase session(path, [readings, start] { return readings->fetch_add(1) == 0 ? start : start + 100.0; });
        session.prepare().waitForFinished();
        const QString body = QStringLiteral("attempt(() => %1.rows[0][0].value),"
                                            " attempt(() => orvik.query('SELECT count(*) FROM pages').rows[0][0].value)")
                                 .arg(QString::fromUtf8(read));
        EXPECT_EQ(run(session, script(body.toUtf8().constData())), QStringLiteral("Cancelled | 2"));
        EXPECT_FALSE(session.isRevoked());
    }
}

// Closing the window revokes the session from another thread while a pattern read runs.
TEST_F(HostileDatabaseTest, RevokingStopsARunningPatternRead) {
    const QString path = databases.create(QStringLiteral("pages.sqlite"), R"(
        CREATE TABLE pages(id INTEGER PRIMARY KEY, body TEXT);
        INSERT INTO pages VALUES (1, replace(hex(zeroblob(500000)), '0', 'a'));
    )");
    // The clock stands still, so no deadline passes: the first reading fixes the read's deadline,
    // later ones come from the running LIKE.
    test::HeldClock held;
    PluginDatabase session(path, held.clock());
    session.prepare().waitForFinished();
    std::atomic<bool> finished{false};
    std::thread closer([&] {
        while (!finished && held.readings() < 2)
            std::this_thread::yield();
        if (!finished)
            session.revoke();
    });
    const QString answer = run(
        session, script("attempt(() => orvik.query('SELECT body LIKE ? FROM pages', ['%' + 'a'.repeat(48998) + 'b'])"
                        ".rows[0][0].value), attempt(() => orvik.query('SELECT 1').rows[0][0].value)"));
    finished = true;
    closer.join();
    EXPECT_EQ(answer, QStringLiteral("Cancelled | The database session is closed or replaced."));
}

// A CREATE text over 32 KiB (a legal table of 1,200 columns) is the file's, not the plugin's SQL:
// reads, schema reads and writes all load it.
TEST_F(HostileDatabaseTest, AFileWithAVeryLongCreateTextIsReadAndWritten) {
    QByteArray create = "CREATE TABLE wide(";
    for (int column = 1; column <= 1200; ++column)
        create += (column > 1 ? ", " : "") + QByteArray("measurement_column_with_long_name_") + QByteArray::number(column)
            + " REAL";
    create += ");";
    ASSERT_GT(create.size(), 32768);
    const QString path = databases.create(QStringLiteral("wide.sqlite"),
                                          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                                          "INSERT INTO notes VALUES (1, 'a');");
    test::makeDatabase(path, create.constData());
    // The session's clock stands still: the long text must be read and written, however slow the
    // machine. The write's deadline comes from the runtime's real clock, after the held reading.
    test::HeldClock held;
    PluginDatabase session(path, held.clock());
    session.prepare().waitForFinished();
    EXPECT_EQ(run(session, script("attempt(() => orvik.query('SELECT count(*) FROM notes').rows[0][0].value),"
                                  " attempt(() => orvik.tableSchema('wide').rows.length),"
                                  " attempt(() => orvik.schema().rows.length),"
                                  " attempt(() => orvik.transaction([{ sql: \"UPDATE notes SET body = 'b'\","
                                  " expectedChanges: 1 }]).rows[0][0].value),"
                                  " attempt(() => orvik.query('SELECT body FROM notes').rows[0][0].value)")),
              QStringLiteral("1 | 200 | 2 | 1 | b"));
}

} // namespace
} // namespace orvik
