// The time limits of the information inspection and of the plain-text summary, made to run out
// at chosen moments instead of by waiting.
#include "PreviewProvider.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Document/DatabaseSession.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

using namespace orvik;
using test::expectThrow;

namespace {

const QString timeoutSentence = QStringLiteral("Database Info took too long. Try again when the database is less busy.");

// `count` tables in one transaction: enough schema rows that a statement over them runs past
// the progress handler's step interval.
std::string tables(int count) {
    std::string script = "BEGIN;";
    for (int index = 0; index < count; ++index)
        script += "CREATE TABLE t" + std::to_string(index) + "(x UNIQUE);";
    return script + "COMMIT;";
}

// Calls `onStatement` as each statement whose text starts with `prefix` starts, on the thread
// running it, for every connection opened while the fixture lives.
class DeadlineTest : public ::testing::Test {
protected:
    static inline std::function<void()> onStatement;
    static inline const char* prefix = "";

    static int trace(unsigned type, void*, void*, void* sql) {
        if (type == SQLITE_TRACE_STMT && onStatement &&
            std::strncmp(static_cast<const char*>(sql), prefix, std::strlen(prefix)) == 0)
            onStatement();
        return 0;
    }
    static int installTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace, nullptr);
        return SQLITE_OK;
    }

    void SetUp() override { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installTrace)); }
    void TearDown() override {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installTrace));
        onStatement = nullptr;
        ProgressDeadline::setExpiredForTesting(false);
    }

    test::TemporaryDatabases dbs;
};

} // namespace

TEST_F(DeadlineTest, InspectionPastItsDeadlineGivesTheTimeoutSentenceAndHoldsNoLock) {
    const std::string script = tables(300);
    const QString path = dbs.create(QStringLiteral("info.sqlite"), script.c_str());

    enum class Cancel { none, handle, task };
    struct Case {
        const char* name;
        const char* expiresAt; // the statement whose start makes the deadline pass; "" before any
        Cancel cancel;
        bool timeout; // else the task's cancellation
    };
    const Case cases[] = {
        {"before the first read", "", Cancel::none, true},
        {"while the counts are aggregated", "SELECT type, count(*)", Cancel::none, true},
        {"during the table scan", "SELECT name, sql FROM sqlite_schema", Cancel::none, true},
        {"with an interrupt through the handle", "SELECT name, sql FROM sqlite_schema", Cancel::handle, true},
        {"with the task cancelled", "SELECT type, count(*)", Cancel::task, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseSession session(path);
        CancellationToken token;
        prefix = c.expiresAt;
        onStatement = [&] {
            ProgressDeadline::setExpiredForTesting(true);
            if (c.cancel == Cancel::handle)
                session.cancellation()->cancel();
            else if (c.cancel == Cancel::task)
                token.cancel();
        };
        if (std::strlen(c.expiresAt) == 0) {
            onStatement = nullptr;
            ProgressDeadline::setExpiredForTesting(true);
        }

        if (c.timeout) {
            const DatabaseError error = expectThrow<DatabaseError>([&] { finishedResult(session.inspect(token)); });
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.errorDescription(), timeoutSentence);
        } else {
            expectThrow<Cancelled>([&] { finishedResult(session.inspect(token)); });
        }

        // The read transaction was ended: a writer gets the lock at once, and the session
        // inspects normally once time allows again.
        onStatement = nullptr;
        ProgressDeadline::setExpiredForTesting(false);
        const auto writer = test::openWritable(path);
        ASSERT_EQ(sqlite3_busy_timeout(writer->db(), 0), SQLITE_OK);
        test::runScript(writer, "BEGIN IMMEDIATE; ROLLBACK;");
        EXPECT_EQ(finishedResult(session.inspect()).tables, 300);
    }
}

TEST_F(DeadlineTest, SummaryPastItsDeadlineFailsAsInterrupted) {
    const std::string script = tables(300);
    const QString path = dbs.create(QStringLiteral("summary.sqlite"), script.c_str());
    ProgressDeadline::setExpiredForTesting(true);

    DatabaseReader reader;
    quicklook::PreviewProvider provider;
    const std::function<void()> routes[] = {
        [&] { DatabaseReader::summary(path); },
        [&] { finishedResult(reader.preview(path)); },
        [&] { finishedResult(provider.providePreview({path})); },
    };
    for (const auto& route : routes) {
        const DatabaseError error = expectThrow<DatabaseError>(route);
        EXPECT_EQ(error.primaryCode(), 9);
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Cancelled"));
    }

    ProgressDeadline::setExpiredForTesting(false);
    EXPECT_TRUE(DatabaseReader::summary(path).contains(QStringLiteral("300 tables")));
}
