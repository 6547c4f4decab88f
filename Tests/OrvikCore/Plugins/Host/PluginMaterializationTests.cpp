/*
 * Tests materialization, which replaces every row of a table an App owns with the result of one
 * SELECT. A request is first checked by validate(), then staged: the SELECT runs, its rows go to a
 * spool outside the database, and a draft with counts and a short preview comes back for review.
 * commitJob then deletes the old rows and inserts the spooled ones in one transaction, after
 * taking a recovery snapshot. The fixture's stage() also stores the revision that its commit()
 * uses, so staging always comes first and a commit belongs to the latest one.
 */
#include "OrvikCore/Plugins/Host/PluginDatabase.h"
#include "OrvikCore/Foundation/Futures.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Plugins/Package/PluginMaterialization.h"
#include "OrvikCore/Plugins/Runtime/PluginStreaming.h"
#include "OrvikCore/Plugins/Support/BulkWriteTest.h"
#include "OrvikCore/Plugins/Support/FakeHistoryStore.h"
#include "OrvikCore/Plugins/Support/Refusals.h"
#include "OrvikCore/Plugins/Support/ScriptedAppMigrations.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

using namespace orvik;
using namespace orvik::test;

namespace {

// Covers every limit of size, count and form, so each case expecting it should break a single
// rule.
const QString invalidPlan = QStringLiteral("Invalid or oversized materialization plan.");
// Also the answer to a second statement and to SQL that holds no statement at all, not just to
// wrong aliases.
const QString aliasSentence =
    QStringLiteral("Use one read-only SELECT with column aliases matching the destination mapping, in order.");
// A prefix because SQLite's own explanation follows it, and the tests don't depend on that
// wording.
const QString permittedPrefix = QStringLiteral("Materialization requires a permitted SELECT: ");

// 224 bytes: "Before replacing " and this name take 241 bytes, one more than a snapshot label may.
const QString longTable = QString(224, u't');

// A request that fits the fixture's App and passes both validation and staging. Tests start from
// it and change just the field they are about.
PluginMaterialization plainRequest() {
    return {QStringLiteral("ledger"), QStringLiteral("summary"), {QStringLiteral("name"), QStringLiteral("total")},
            QStringLiteral("SELECT name, qty AS total FROM source"), {}};
}

// Checks the request alone, without a database. An empty failure in the table means the request is
// valid.
TEST(PluginMaterializationRequest, ValidateEnforcesEachLimitInOrder) {
    QStringList columns64;
    for (int index = 0; index < 64; ++index)
        columns64.append(QStringLiteral("c%1").arg(index));
    // Each name is 509 times `w` and a three-digit number, 512 bytes in all. The padding with
    // zeros keeps the length equal, and the number keeps the names distinct, as duplicates would
    // be refused for another reason.
    QStringList wideColumns;
    for (int index = 0; index < 64; ++index)
        wideColumns.append(QString(512 - 3, u'w') + QStringLiteral("%1").arg(index, 3, 10, QLatin1Char('0')));

    struct Case {
        const char* name;
        std::function<void(PluginMaterialization&)> change;
        QString failure; // empty: valid
    };
    // Two different faults in values, so that a request holding both shows which one is reported.
    const PluginSQLValue nullWithPayload{QStringLiteral("null"), QByteArray("1")};
    const PluginSQLValue badInteger{QStringLiteral("integer"), QByteArray("x")};
    // The lengths are limits on UTF-8 bytes: 41 characters of two bytes each take 82 and are
    // refused, while 80 ASCII letters pass. In the case with two bad parameters the null comes
    // first and its sentence is the one expected, so values are checked in order.
    const std::vector<Case> cases = {
        {"64 columns", [&](auto& r) { r.columns = columns64; }, {}},
        {"65 columns", [&](auto& r) { r.columns = columns64 + QStringList{QStringLiteral("c64")}; }, invalidPlan},
        {"duplicate column", [](auto& r) { r.columns = {QStringLiteral("a"), QStringLiteral("a")}; }, invalidPlan},
        {"empty column", [](auto& r) { r.columns = {QStringLiteral("a"), QString()}; }, invalidPlan},
        {"NUL in column", [](auto& r) { r.columns = {QStringLiteral("a"), QStringLiteral("b") + QChar(u'\0')}; },
         invalidPlan},
        {"app of 80 bytes", [](auto& r) { r.app = QString(80, u'a'); }, {}},
        {"app of 81 bytes", [](auto& r) { r.app = QString(81, u'a'); }, invalidPlan},
        {"app of 41 two-byte characters", [](auto& r) { r.app = QString(41, QChar(0xe9)); }, invalidPlan},
        {"empty sql", [](auto& r) { r.sql.clear(); }, invalidPlan},
        {"fields within limits, JSON over 64 KiB",
         [&](auto& r) {
             // 64 names of 512 bytes make 32,768, and the SQL adds another 32,768. That is already
             // the full 64 KiB before any quotes, commas, field names or the app and table names,
             // so the JSON has to be larger.
             r.columns = wideColumns;
             r.sql = QString(32768, u's');
         },
         invalidPlan},
        {"null with payload before a bad value",
         [&](auto& r) { r.parameters = {PluginSQLValue{QStringLiteral("integer"), QByteArray("1")}, nullWithPayload,
                                        badInteger}; },
         QStringLiteral("NULL must omit its payload.")},
        {"value that does not convert", [&](auto& r) { r.parameters = {badInteger}; },
         QStringLiteral("Invalid typed query parameter.")},
    };
    for (const Case& c : cases) {
        // A fresh request for each case keeps one change from leaking into the next.
        PluginMaterialization request = plainRequest();
        c.change(request);
        EXPECT_EQ(failureOf([&] { request.validate(); }), c.failure) << c.name;
    }
}

// Holds an App file with a source of 2,500 rows and a summary of three old ones, together with
// what staging and committing report along the way.
class PluginMaterializationTest : public BulkWriteTest {
protected:
    void SetUp() override {
        BulkWriteTest::SetUp();
        installed.pluginID = QStringLiteral("com.example.ledger");
        installed.pluginName = QStringLiteral("Ledger");
        installed.app.id = QStringLiteral("ledger");
        installed.app.title = QStringLiteral("Ledger");
        // Sets the key flag only where asked. A column that is no key leaves it unset rather than
        // false.
        const auto column = [](const char* name, const char* type, bool key = false) {
            return PluginAppColumn{QString::fromUtf8(name), QString::fromUtf8(type), std::nullopt,
                                   key ? std::optional<bool>(true) : std::nullopt, std::nullopt};
        };
        // Shared by `summary` and the table with the long name, so one SELECT suits both and only
        // the name differs.
        const QList<PluginAppColumn> totals{column("name", "TEXT"), column("total", "INTEGER")};
        installed.app.migrations = {
            {1,
             {{QStringLiteral("source"), {column("id", "INTEGER", true), column("name", "TEXT"), column("qty", "INTEGER")}},
              {QStringLiteral("summary"), totals},
              {longTable, totals}},
             std::nullopt}};

        // The tables come from the App's migration, so the file starts out empty. The connection
        // that fills it is closed by the inner scope before the session opens.
        path = databases.create(QStringLiteral("ledger.sqlite"), "");
        {
            const auto connection = openWritable(path);
            PluginAppMigrations::Apply create;
            create.initialize = true;
            migrations->apply(installed.app, installed.pluginID, *connection, create);
            // Names cycle through n1, n2 and n0 while the quantity equals the id, so sums per name
            // are easy to work out. 2,500 rows are enough to pass two progress reports of a
            // thousand and end between two.
            runScript(connection, R"(
                WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
                    INSERT INTO source(id, name, qty) SELECT i, 'n' || (i % 3), i FROM n;
                INSERT INTO summary VALUES ('old 1', 1), ('old 2', 2), ('old 3', 3);
            )");
        }
        openSession(installed.pluginID, QStringLiteral("Materialize: summary"), migrations);
    }

    // Waits until all rows are spooled. An `app` can be passed to stage with a description other
    // than the one the file was built from.
    PluginBulkDraft stage(const PluginMaterialization& request, std::optional<InstalledApp> app = std::nullopt) {
        // Taken anew on each call and kept for commit(). Staging again therefore also renews what
        // the commit is compared with.
        revision = finishedResult(database->jobRevision());
        // Each staging takes a reservation of its own from `streaming`, which becomes the place of
        // its spool.
        return finishedResult(database
            ->stageMaterialization(request, app ? *app : installed, revision, lease, streaming.reserve().takeResult(),
                                   [this](std::int64_t rows) { staged.append(rows); }));
    }

    // Returns the sentence staging failed with, or an empty string if it went through.
    QString stageFailure(const PluginMaterialization& request, std::optional<InstalledApp> app = std::nullopt) {
        return failureOf([&] { stage(request, std::move(app)); });
    }

    // Consumes the draft. The plan carries `bulk` and no statements, and the revision is the one
    // left by the last stage().
    PluginJobCommit commit(PluginBulkDraft draft) {
        PluginJobPlan plan;
        plan.bulk = std::move(draft);
        return finishedResult(database
            ->commitJob(std::move(plan), revision, database->writePolicy()->ticket(), lease, snapshots,
                        [this](std::int64_t rows) {
                            {
                                // The lock covers the list only and is released before `afterRows`
                                // runs, so a test's callback can take its time or read the list
                                // without blocking on it.
                                const std::lock_guard guard(reportLock);
                                inserted.append(rows);
                            }
                            if (afterRows)
                                afterRows(rows);
                        },
                        {}, history));
    }

    // One "name=total" text per row. Rowid order is the order of insertion here, which lets a test
    // compare the sequence of rows as well. The table name is quoted for use as an identifier.
    QStringList rows(const QString& table = QStringLiteral("summary")) {
        const auto db = SQLiteConnection::open(path, {});
        SQLiteStatement statement =
            db->prepare(QStringLiteral("SELECT name || '=' || total FROM \"%1\" ORDER BY rowid").arg(table));
        QStringList result;
        while (statement.step())
            result.append(statement.value(0).textValue());
        return result;
    }

    InstalledApp installed;
    std::shared_ptr<ScriptedAppMigrations> migrations = std::make_shared<ScriptedAppMigrations>();
    PluginStreaming streaming{databases.path(QStringLiteral("transfers"))};
    std::shared_ptr<PluginJobRevision> revision;
    // Row counts reported while staging. It is not cleared between calls, so a second stage() adds
    // to it.
    QList<std::int64_t> staged;
    std::mutex reportLock;
    // Row counts reported by the commit, starting with 0 and ending with the total.
    QList<std::int64_t> inserted;
    // Called on the host's executor with each row count the commit reports.
    std::function<void(std::int64_t)> afterRows;
};

} // namespace

// Aliases must equal the mapping exactly and in order: `Total` is not `total`, and a third column
// is one too many. The column `missing` passes that comparison, since alias and mapping agree, and
// fails later because the table has no such column. Calls and objects a plugin may not use, such
// as random() or the temp schema, get SQLite's refusal behind the prefix.
TEST_F(PluginMaterializationTest, StagingRefusesAnythingButOneMatchingPermittedSelect) {
    struct Case {
        const char* sql;
        QStringList columns;
        QString failure; // a prefix of the failure
    };
    const QStringList mapped{QStringLiteral("name"), QStringLiteral("total")};
    const std::vector<Case> cases = {
        {"SELECT name, qty FROM source", mapped, aliasSentence},
        {"SELECT name, qty AS Total FROM source", mapped, aliasSentence},
        {"SELECT name, qty AS total FROM source; SELECT 1", mapped, aliasSentence},
        {"SELECT name, qty AS total, id FROM source", mapped, aliasSentence},
        {"SELECT random() AS name, 1 AS total", mapped, permittedPrefix},
        {"SELECT name, 1 AS total FROM temp.sqlite_temp_schema", mapped, permittedPrefix},
        {"PRAGMA table_info(source)", mapped, permittedPrefix},
        {"  -- only a comment", mapped, aliasSentence},
        {"SELECT name, qty AS missing FROM source", {QStringLiteral("name"), QStringLiteral("missing")},
         QStringLiteral("Materialization columns do not match the owned table.")},
        {"SELECT name, qty AS total FROM source WHERE qty = ?", mapped, QStringLiteral("Incorrect parameter count")},
    };
    for (const Case& c : cases) {
        PluginMaterialization request = plainRequest();
        request.sql = QString::fromUtf8(c.sql);
        request.columns = c.columns;
        const QString failure = stageFailure(request);
        EXPECT_TRUE(failure.startsWith(c.failure)) << c.sql << ": " << failure.toStdString();
        // "not an error" is SQLite's text for a call that succeeded. Seeing it would mean that the
        // message was read when SQLite had no error to describe.
        EXPECT_FALSE(failure.contains(QStringLiteral("not an error"))) << c.sql;
    }
    // SQLite's own words follow the prefix.
    PluginMaterialization random = plainRequest();
    random.sql = QStringLiteral("SELECT random() AS name, 1 AS total");
    EXPECT_GT(stageFailure(random).size(), permittedPrefix.size());

    // The request is fine in itself. It is refused because the App now lists a version 2 that was
    // never applied to this file.
    PluginMaterialization pending = plainRequest();
    InstalledApp newer = installed;
    newer.app.migrations.append(
        {2, {{QStringLiteral("extra"), {{QStringLiteral("x"), QStringLiteral("TEXT"), {}, {}, {}}}}}, std::nullopt});
    EXPECT_EQ(stageFailure(pending, newer), QStringLiteral("Upgrade this owned App before running a materialization."));
}

TEST_F(PluginMaterializationTest, StagesRowsWithABoundedPreview) {
    {
        // hex(zeroblob(20000)) gives 40,000 characters, so each of the two middle rows is wide.
        // Ids above 9,000 keep these rows apart from the 2,500 of the fixture.
        const auto connection = openWritable(path);
        runScript(connection, R"(
            INSERT INTO source(id, name, qty) VALUES
                (9001, 'short a', 1),
                (9002, replace(hex(zeroblob(20000)), '0', 'x'), 2),
                (9003, replace(hex(zeroblob(20000)), '0', 'y'), 3),
                (9004, 'short b', 4);
        )");
    }
    // `spooled` counts every row of the result, `preview` just those kept for the reviewer. The
    // two differ once the preview is cut short.
    struct Case {
        const char* sql;
        std::int64_t spooled;
        QStringList preview; // the names shown
        bool truncated;
    };
    // A preview shows at most 20 rows, so for 21 the list still ends at r20.
    const auto numbered = [](int count) {
        QStringList names;
        for (int index = 1; index <= std::min(count, 20); ++index)
            names.append(QStringLiteral("r%1").arg(index));
        return names;
    };
    // The first case ends in blanks, a newline and a tab, which must not be taken for a second
    // statement. The next two sit on either side of the row limit: 20 rows are shown whole, while
    // 21 mark the preview as truncated.
    const std::vector<Case> cases = {
        {"SELECT name, qty AS total FROM source WHERE 0 \n\t ", 0, {}, false},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
         "SELECT 'r' || i AS name, i AS total FROM n",
         20, numbered(20), false},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 21) "
         "SELECT 'r' || i AS name, i AS total FROM n",
         21, numbered(21), true},
        // The second wide row does not fit beside the first; the short row after it still does.
        {"SELECT name, qty AS total FROM source WHERE id > 9000 ORDER BY id", 4,
         {QStringLiteral("short a"), QString(40000, u'x'), QStringLiteral("short b")}, true},
    };
    for (const Case& c : cases) {
        PluginMaterialization request = plainRequest();
        request.sql = QString::fromUtf8(c.sql);
        const PluginBulkDraft draft = stage(request);
        // Staging only counts the old rows and deletes nothing, so each case finds the same three.
        EXPECT_EQ(draft.review.removedRows, 3) << c.sql;
        EXPECT_EQ(draft.review.insertedRows, c.spooled) << c.sql;
        ASSERT_TRUE(draft.spool) << c.sql;
        EXPECT_EQ(draft.spool->count(), c.spooled) << c.sql;
        EXPECT_EQ(draft.review.preview.columns, request.columns) << c.sql;
        QStringList shown;
        // A null has no payload, so value_or gives an empty text instead of reading a value that
        // isn't there.
        for (const QList<PluginSQLValue>& row : draft.review.preview.rows)
            shown.append(QString::fromUtf8(row.value(0).value.value_or(QByteArray())));
        EXPECT_EQ(shown, c.preview) << c.sql;
        EXPECT_EQ(draft.review.preview.truncated, c.truncated) << c.sql;
        EXPECT_EQ(draft.target.table, QStringLiteral("summary"));
        // Nothing has been reported, as no case reaches the thousand rows that bring the first
        // report.
        EXPECT_TRUE(staged.isEmpty()) << c.sql;
    }
}

// The parameter 0 lets all 2,500 rows through and shows that bound values reach the SELECT.
// Reports come at 1,000 and 2,000; the last 500 rows bring none, so the total has to be read from
// the review.
TEST_F(PluginMaterializationTest, ReportsProgressEveryThousandRowsAndSpoolsTypedValues) {
    PluginMaterialization request = plainRequest();
    request.sql = QStringLiteral("SELECT name, qty AS total FROM source WHERE qty > ? ORDER BY id");
    request.parameters = {PluginSQLValue{QStringLiteral("integer"), QByteArray("0")}};
    const PluginBulkDraft draft = stage(request);
    EXPECT_EQ(draft.review.insertedRows, 2500);
    EXPECT_EQ(staged, QList<std::int64_t>({1000, 2000}));

    // Rows come back from the spool with their type names, not as plain text. The first is id 1,
    // whose name is n1 because 1 % 3 is 1.
    SQLiteStatement reader = draft.spool->reader();
    const std::optional<QList<PluginSQLValue>> first = PluginStreamSpool::values(reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, QList<PluginSQLValue>({PluginSQLValue{QStringLiteral("text"), QByteArray("n1")},
                                              PluginSQLValue{QStringLiteral("integer"), QByteArray("1")}}));
}

// The three sums follow from the fixture. For n0 the quantities 3, 6 up to 2499 are 833 numbers
// with an average of 1,251, which gives 1,042,083.
TEST_F(PluginMaterializationTest, CommitReplacesEveryRowAfterARecoverySnapshot) {
    PluginMaterialization request = plainRequest();
    request.sql = QStringLiteral("SELECT name, sum(qty) AS total FROM source GROUP BY name ORDER BY name");
    PluginBulkDraft draft = stage(request);
    ASSERT_EQ(draft.review.insertedRows, 3);
    // Noted now, because the draft is moved into the commit and can't be asked afterwards.
    const QString folder = draft.spool->directory();

    const PluginJobCommit committed = commit(std::move(draft));
    // Three old rows deleted and three new ones inserted. Both halves count as changes.
    EXPECT_EQ(committed.changedRows, 6);
    EXPECT_TRUE(committed.snapshot);
    EXPECT_EQ(rows(), QStringList({QStringLiteral("n0=1042083"), QStringLiteral("n1=1042917"),
                                   QStringLiteral("n2=1041250")}));
    ASSERT_FALSE(inserted.isEmpty());
    // Unlike staging, the commit reports 0 before the first row and the total at the end, so even
    // three rows give progress.
    EXPECT_EQ(inserted.front(), 0);
    EXPECT_EQ(inserted.back(), 3);

    const QList<Snapshot> taken = finishedResult(snapshots->history(path));
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.front().label, QStringLiteral("Before replacing summary"));
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_TRUE(store->finished.front().committed);
    database->waitUntilIdle().waitForFinished();
    EXPECT_FALSE(QFileInfo::exists(folder)); // released with the plan
}

TEST_F(PluginMaterializationTest, CommitWritesEachStagedValueWithItsOwnType) {
    // Plain rows and rows whose text needs escaping in the spool (a tab, a quote, a backslash)
    // alternate, so both ways of reading a staged row meet.
    PluginMaterialization request = plainRequest();
    // Values that a detour through text or floating point would spoil: the largest 64-bit integer,
    // which a double can't hold exactly, an empty text and an empty blob, which must not turn into
    // NULL, and a blob containing a zero byte.
    request.sql = QStringLiteral("SELECT 'plain' AS name, 9223372036854775807 AS total "
                                 "UNION ALL SELECT 'tab\t\"quote\" back\\slash', 2.5 "
                                 "UNION ALL SELECT NULL, x'00ff' "
                                 "UNION ALL SELECT '\u00fc', x'' "
                                 "UNION ALL SELECT '', NULL "
                                 "UNION ALL SELECT ?, ?");
    request.parameters = {PluginSQLValue{QStringLiteral("text"), QByteArray("bound")},
                          PluginSQLValue{QStringLiteral("real"), QByteArray("-0.125")}};
    const PluginJobCommit committed = commit(stage(request));
    // Six rows inserted and the three old ones removed.
    EXPECT_EQ(committed.changedRows, 9);

    const auto db = SQLiteConnection::open(path, {});
    // quote() and typeof() reveal what rows() would hide, such as an integer stored as text.
    // Although `total` is declared INTEGER, 2.5 and -0.125 stay real, because SQLite converts a
    // real in such a column only when nothing is lost.
    SQLiteStatement statement = db->prepare(QByteArrayLiteral(
        "SELECT quote(name) || ' ' || typeof(name) || ' | ' || quote(total) || ' ' || typeof(total) "
        "FROM summary ORDER BY rowid"));
    QStringList written;
    while (statement.step())
        written.append(statement.value(0).textValue());
    EXPECT_EQ(written, QStringList({
                           QStringLiteral("'plain' text | 9223372036854775807 integer"),
                           QStringLiteral("'tab\t\"quote\" back\\slash' text | 2.5 real"),
                           QStringLiteral("NULL null | X'00FF' blob"),
                           QStringLiteral("'\u00fc' text | X'' blob"),
                           QStringLiteral("'' text | NULL null"),
                           QStringLiteral("'bound' text | -0.125 real"),
                       }));
}

// The failure comes after the old rows were deleted and part of the new ones inserted, so the
// rollback has to undo both.
TEST_F(PluginMaterializationTest, ALeaseRevokedPartWayRollsBackAndTheRecoverySnapshotStays) {
    PluginMaterialization request = plainRequest();
    request.sql = QStringLiteral("SELECT name, qty AS total FROM source ORDER BY id");
    PluginBulkDraft draft = stage(request);
    ASSERT_EQ(draft.review.insertedRows, 2500);
    // After the first 1,000 rows went in, the review is discarded.
    afterRows = [this](std::int64_t rows) {
        // The report of 0 must not trigger this, or the lease would be gone before any row went
        // in.
        if (rows >= 1000)
            lease->revoke();
    };
    EXPECT_FALSE(failureOf([&] { commit(std::move(draft)); }).isEmpty());
    // At least 1,000 and not exactly, as the test doesn't fix how soon the commit notices the
    // revoked lease.
    EXPECT_GE(inserted.back(), 1000);
    EXPECT_EQ(rows(), QStringList({QStringLiteral("old 1=1"), QStringLiteral("old 2=2"), QStringLiteral("old 3=3")}));
    {
        SQLiteStatement check = SQLiteConnection::open(path, {})->prepare(QByteArrayLiteral("PRAGMA integrity_check"));
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.value(0).textValue(), QStringLiteral("ok"));
    }
    ASSERT_EQ(store->finished.size(), 1);
    EXPECT_FALSE(store->finished.front().committed);

    // The failed commit let go of its lease; the snapshot is still listed, whole, and opens.
    database->waitUntilIdle().waitForFinished();
    const QList<Snapshot> taken = recoverySnapshots();
    ASSERT_EQ(taken.size(), 1);
    // Listing a snapshot doesn't prove that it is usable, so it is opened and its database file
    // looked for.
    const std::shared_ptr<SnapshotLease> reopened = finishedResult(snapshots->open(taken.front()));
    EXPECT_TRUE(QFileInfo::exists(reopened->databasePath()));
}

// An empty result is a valid one and clears the table, in contrast to a job plan without any
// changes, which is refused. The count of 3 is made up of deletions alone.
TEST_F(PluginMaterializationTest, EmptyResultDeletesEveryRow) {
    PluginMaterialization request = plainRequest();
    request.sql = QStringLiteral("SELECT name, qty AS total FROM source WHERE 0");
    const PluginJobCommit committed = commit(stage(request));
    EXPECT_EQ(committed.changedRows, 3);
    EXPECT_TRUE(rows().isEmpty());
}

// Two commits fail here for different reasons, and both must stop before history begins and before
// a snapshot is kept.
TEST_F(PluginMaterializationTest, CommitFailsWithoutWritingWhenTheLabelIsTooLongOrTheFileChanged) {
    PluginMaterialization request = plainRequest();
    // Staging accepts this name, since it makes no snapshot. The length matters only when the
    // commit builds the label, 17 + 224 = 241 bytes.
    request.table = longTable;
    request.sql = QStringLiteral("SELECT name, qty AS total FROM source WHERE id < 3");
    PluginBulkDraft draft = stage(request);
    EXPECT_EQ(draft.review.insertedRows, 2);
    EXPECT_EQ(failureOf([&] { commit(std::move(draft)); }),
              QStringLiteral("Use a snapshot name of at most 240 UTF-8 bytes."));
    EXPECT_TRUE(rows(longTable).isEmpty());
    EXPECT_TRUE(store->begun.isEmpty());

    // Staging anew also takes a new revision, so the draft is current until the shell changes the
    // file.
    draft = stage(plainRequest());
    QProcess shell;
    // The change goes to `source`, not to the table being replaced. It still counts, because the
    // staged rows were computed from the old contents.
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 60000"), path,
                                            QStringLiteral("UPDATE source SET qty = qty + 1 WHERE id = 1")});
    ASSERT_TRUE(shell.waitForFinished(120'000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
    EXPECT_EQ(failureOf([&] { commit(std::move(draft)); }),
              QStringLiteral("The database changed after job review. Generate a new plan."));
    EXPECT_EQ(rows(), QStringList({QStringLiteral("old 1=1"), QStringLiteral("old 2=2"), QStringLiteral("old 3=3")}));
    EXPECT_TRUE(store->begun.isEmpty());
    // History for the whole file is empty, which covers the first attempt as well.
    EXPECT_TRUE(finishedResult(snapshots->history(path)).isEmpty());
}
