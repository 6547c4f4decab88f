/*
 * Runs DatabaseDiffService over pairs of small SQLite files and checks what it reports: one entry
 * per differing or compared object, paged change rows, cell previews, limits, cancellation and the
 * removal of result folders. The fixture turns two SQL scripts into files, puts a lease over each
 * and waits for the comparison; the tests then read the result, which the service keeps, through
 * rows and cells. A row id taken from a page of rows is the key for cells, so a comparison has to
 * come first, and closing the service or starting another comparison drops what was held. Expected
 * errors go through one helper that returns the thrown DatabaseError, so that a test can match its
 * exact sentence.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Paths.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvik;
using orvik::test::TemporaryDatabases;

namespace {

// An error of the service comes out of this call as an exception, which is why a whole await can
// be wrapped in failure().
template <class T>
T await(QFuture<T> future) {
    return finishedResult(std::move(future));
}

// The DatabaseError a call throws; a test failure when it throws nothing or something else.
DatabaseError failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const DatabaseError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "threw " << other.what();
        // ADD_FAILURE does not leave the function, so something must be returned. The empty text
        // and code -1 match no sentence or code expected below, so the caller's own check fails as
        // well.
        return DatabaseError(QString(), -1);
    }
    ADD_FAILURE() << "threw nothing";
    return DatabaseError(QString(), -1);
}

// Each call draws a new snapshot id, so two leases over the same file count as two different
// snapshots. The default databaseID makes leases share one source, which a comparison requires; a
// test passes another one to be refused. The lock is built on descriptor -1, so no open file
// stands behind it.
std::shared_ptr<SnapshotLease> leaseOver(const QString& path, const QString& databaseID = QStringLiteral("source")) {
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.databaseID = databaseID;
    return std::make_shared<SnapshotLease>(snapshot, path, FileLock::adopt(-1, true));
}

// Names of the result folders in the private temporary folder.
QStringList resultFolders() {
    // The pattern matches the folders of any service that uses this temporary folder, not just the
    // fixture's. A test that counts them therefore relies on no other result being held at that
    // moment.
    return QDir(privateTemporaryFolder()).entryList({QStringLiteral("orvik-diff-*")}, QDir::Dirs | QDir::Hidden);
}

// Googletest builds a new fixture for each test, so the service, clock and files start afresh.
// Member order matters: members are destroyed in reverse, so the service goes before the databases
// it was given, and clockStep must exist before the service's clock copies it.
class DatabaseDiffServiceTest : public ::testing::Test {
protected:
    // Compares a "before" and an "after" database made by the two scripts.
    QList<TableDifference> compare(const char* before, const char* after,
                                   const DatabaseDiffService::Progress& progress = {}) {
        // Characters that mean something in a URI stay part of the attached file's name.
        const QString name = QStringLiteral(" ?#%25") + QString::number(++count_) + QStringLiteral(".sqlite");
        // Waiting here keeps the progress callback within the caller's lifetime, so callbacks may
        // capture the test's local variables by reference. The counter in the name lets one test
        // call this several times without two scripts meeting in one file.
        return await(service.compare(leaseOver(databases.create(QStringLiteral("before") + name, before)),
                                     leaseOver(databases.create(QStringLiteral("after") + name, after)), progress));
    }

    // The service knows a table by its entry id, "table:" and the name. `after` is exclusive: a
    // page starts with the first id greater than it, so 0 asks for the first page, and the last id
    // of one page fetches the next.
    QList<DifferenceRow> rows(const QString& table, std::int64_t after = 0, int limit = 100) {
        return await(service.rows(QStringLiteral("table:") + table, after, limit));
    }
    QList<DifferenceCell> cells(const QString& table, std::int64_t id) {
        return await(service.cells(QStringLiteral("table:") + table, id));
    }

    TemporaryDatabases databases;
    // The service's clock stands still unless a test moves it on by `clockStep` at every reading.
    std::shared_ptr<std::atomic<double>> clockStep = std::make_shared<std::atomic<double>>(0.0);
    // Both captures are shared pointers, so copies of this function advance the same clock. With a
    // step of 0.0 each reading gives 1000.0 and no time budget can run out, however slow the
    // machine; with a step of 1.0 the readings go 1001.0, 1002.0 and so on.
    DatabaseDiffService service{[step = clockStep, now = std::make_shared<std::atomic<double>>(1000.0)] {
        return *now += step->load();
    }};
    int count_ = 0;
};

// MARK: - Values

TEST_F(DatabaseDiffServiceTest, ValuesDifferByStorageClassAndBytesNotByCollation) {
    // Rows 1 to 3 each hold a pair that a looser comparison would call equal: 1 and 1.0 as
    // numbers, 'a' and x'61' by their byte, 'A' and 'a' under the column's NOCASE collation. Rows
    // 4 and 5 are the controls, with NULL against NULL counting as unchanged.
    const auto entries = compare(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v, w TEXT COLLATE NOCASE);"
        "INSERT INTO t VALUES(1,1,'x'),(2,'a','x'),(3,'s','A'),(4,NULL,NULL),(5,'same','same');",
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v, w TEXT COLLATE NOCASE);"
        "INSERT INTO t VALUES(1,1.0,'x'),(2,x'61','x'),(3,'s','a'),(4,NULL,NULL),(5,'same','same');");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].status, "Compared");
    // The name stands between U+2068 and U+2069, the Unicode marks that isolate its text direction
    // from the sentence around it. They are invisible in most output, so a mismatch here can look
    // like two equal strings.
    EXPECT_EQ(entries[0].explanation, "Matched by declared primary key: \u2068id\u2069");
    EXPECT_EQ(entries[0].updated, 3);
    EXPECT_EQ(entries[0].inserted + entries[0].deleted, 0);

    const auto page = rows(QStringLiteral("t"));
    // The loop below indexes the page without a check, so a wrong size has to end the test here.
    ASSERT_EQ(page.size(), 3);
    struct Case {
        const char* identity;
        const char* column;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"id=INTEGER 1", "v", "INTEGER 1", "REAL 1.0"},
        {"id=INTEGER 2", "v", "TEXT \"a\"", "BLOB hex 61 [1 bytes]"},
        {"id=INTEGER 3", "w", "TEXT \"A\"", "TEXT \"a\""},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].identity);
        EXPECT_EQ(page[i].kind, "Updated");
        EXPECT_EQ(page[i].identity, cases[i].identity);
        for (const DifferenceCell& cell : cells(QStringLiteral("t"), page[i].id)) {
            // Checks both directions: the named column must be marked as changed, and the row's
            // other columns, the key included, must not be.
            EXPECT_EQ(cell.changed, cell.column == cases[i].column) << cell.column.toStdString();
            if (cell.column == cases[i].column) {
                EXPECT_EQ(cell.before, cases[i].before);
                EXPECT_EQ(cell.after, cases[i].after);
            }
        }
    }
}

// Which pairs of values differ, in both text encodings: counted as updated rows and marked as
// changed cells alike. Reals differ by their bits, so 0.0 and -0.0 differ as a row guard sees them.
TEST_F(DatabaseDiffServiceTest, ValuesDifferByStorageClassBytesAndBits) {
    // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold; converting it to a
    // real would round it to its partner and hide the difference. The accented letter and 'e'
    // followed by char(769) look the same on screen but are different code points, so they count
    // as different, as do 'a' and 'a' with a trailing space.
    const struct {
        const char* before;
        const char* after;
        bool differs;
    } pairs[] = {
        {"1", "1", false},
        {"1", "1.0", true},
        {"0.0", "-0.0", true},
        {"-0.0", "0.0", true},
        {"-0.0", "-0.0", false},
        {"-0.0", "0", true},
        {"1.5", "1.5", false},
        {"'1'", "1", true},
        {"'a'", "'a'", false},
        {"'a'", "'a '", true},
        {"x'00'", "x''", true},
        {"''", "x''", true},
        {"NULL", "''", true},
        {"NULL", "0", true},
        {"x'61'", "'a'", true},
        {"9007199254740993", "9007199254740992.0", true},
        {"'\u00e9'", "'\u00e9'", false},
        {"'\u00e9'", "'e'||char(769)", true},
        {"x'0102'", "x'0102'", false},
        {"''", "''", false},
        {"NULL", "NULL", false},
        {"'A'", "'a'", true},
    };
    QByteArray beforeRows;
    QByteArray afterRows;
    std::set<std::string> expected;
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        // Pair i becomes row i + 1, so a failing identity leads straight back to its pair:
        // "id=INTEGER 3" is 0.0 against -0.0, at index 2.
        const QByteArray id = QByteArray::number(static_cast<qulonglong>(i + 1));
        // Builds the two VALUES lists in step. After two pairs the before list is (1,1),(2,1) and
        // the after list is (1,1),(2,1.0).
        beforeRows += (i ? "," : "") + QByteArray("(") + id + "," + pairs[i].before + ")";
        afterRows += (i ? "," : "") + QByteArray("(") + id + "," + pairs[i].after + ")";
        if (pairs[i].differs)
            expected.insert("id=INTEGER " + id.toStdString());
    }
    for (const char* encoding : {"UTF-8", "UTF-16le"}) {
        SCOPED_TRACE(encoding);
        const QByteArray make = QByteArray("PRAGMA encoding='") + encoding +
                                "'; CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES";
        // The encoding is part of the file names, which keeps the second pass away from the files
        // of the first.
        const QString name = QString::fromUtf8(encoding);
        const auto entries =
            await(service.compare(leaseOver(databases.create(name + "-before.sqlite", (make + beforeRows).constData())),
                                  leaseOver(databases.create(name + "-after.sqlite", (make + afterRows).constData()))));
        ASSERT_EQ(entries.size(), 1);
        // Fourteen of the 22 pairs are marked as differing. A pair added to the table moves this
        // number by itself.
        EXPECT_EQ(entries[0].updated, static_cast<std::int64_t>(expected.size()));

        std::set<std::string> found;
        for (const DifferenceRow& row : rows(QStringLiteral("t"))) {
            found.insert(row.identity.toStdString());
            const auto rowCells = cells(QStringLiteral("t"), row.id);
            // The column order is id, then v. The id is what matched the two rows, so it must be
            // unmarked while v is marked.
            ASSERT_EQ(rowCells.size(), 2);
            EXPECT_FALSE(rowCells[0].changed) << row.identity.toStdString();
            EXPECT_TRUE(rowCells[1].changed) << row.identity.toStdString();
        }
        // Comparing sets of identities catches a wrong pair that the count alone would miss, such
        // as one difference overlooked and another invented.
        EXPECT_EQ(found, expected);
    }
}

// Keys are matched under the column's own collation, so 'Bob' and 'BOB' are one row. Matching them
// by bytes would give a deleted and an inserted row instead. Once matched, the key cell is still
// compared by bytes, which is what makes the row an updated one although v is 1 on both sides.
TEST_F(DatabaseDiffServiceTest, NocaseKeyChangingCaseIsOneUpdatedRowShowingBothVersions) {
    const auto entries = compare("CREATE TABLE k(name TEXT PRIMARY KEY COLLATE NOCASE NOT NULL, v);"
                                 "INSERT INTO k VALUES('Bob',1),('Eve',2);",
                                 "CREATE TABLE k(name TEXT PRIMARY KEY COLLATE NOCASE NOT NULL, v);"
                                 "INSERT INTO k VALUES('BOB',1),('Eve',2);");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].inserted, 0);
    EXPECT_EQ(entries[0].updated, 1);
    EXPECT_EQ(entries[0].deleted, 0);
    const auto page = rows(QStringLiteral("k"));
    ASSERT_EQ(page.size(), 1);
    // The two sides spell this key differently, and the identity takes the spelling of the before
    // side.
    EXPECT_EQ(page[0].identity, "name=TEXT \"Bob\"");
    const auto row = cells(QStringLiteral("k"), page[0].id);
    ASSERT_EQ(row.size(), 2);
    EXPECT_EQ(row[0], (DifferenceCell{QStringLiteral("name"), QStringLiteral("TEXT \"Bob\""),
                                      QStringLiteral("TEXT \"BOB\""), true}));
    EXPECT_EQ(row[1], (DifferenceCell{QStringLiteral("v"), QStringLiteral("INTEGER 1"), QStringLiteral("INTEGER 1"),
                                      false}));
}

// MARK: - Change rows

TEST_F(DatabaseDiffServiceTest, IdsRunInsertedUpdatedDeletedAndPagesAreClamped) {
    // The before side holds keys 1 to 3 under 'x'. The after side keeps only key 3, with a new
    // value, and adds 100 to 249 under 'y', which gives 150 inserted, 1 updated and 2 deleted
    // rows. The primary key is declared as (b, a), the reverse of the column order, to show which
    // order the explanation and identities follow.
    const auto entries =
        compare("CREATE TABLE t(a INTEGER NOT NULL, b TEXT NOT NULL, v, PRIMARY KEY(b, a));"
                "INSERT INTO t VALUES(1,'x',1),(2,'x',2),(3,'x',3);",
                "CREATE TABLE t(a INTEGER NOT NULL, b TEXT NOT NULL, v, PRIMARY KEY(b, a));"
                "INSERT INTO t VALUES(3,'x',30);"
                "WITH RECURSIVE c(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM c WHERE i<249) "
                "INSERT INTO t SELECT i,'y',i FROM c;");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].explanation, "Matched by declared primary key: \u2068b\u2069, \u2068a\u2069");
    EXPECT_EQ(entries[0].inserted, 150);
    EXPECT_EQ(entries[0].updated, 1);
    EXPECT_EQ(entries[0].deleted, 2);

    std::map<std::int64_t, DifferenceRow> all;
    std::int64_t after = 0;
    // Asks for 1000 rows at a time but gets at most 100, so the 153 rows arrive as pages of 100
    // and 53, and the empty page after them ends the loop. Advancing by the last id received, not
    // by the limit asked for, is what keeps clamped pages from skipping rows.
    for (auto page = rows(QStringLiteral("t"), after, 1000); !page.isEmpty();
         page = rows(QStringLiteral("t"), after, 1000)) {
        EXPECT_LE(page.size(), 100);
        for (const DifferenceRow& row : page)
            all[row.id] = row;
        after = page.last().id;
    }
    // The map is keyed by id, so a repeated id would make it smaller than 153. With the first id
    // at 1 and nothing after 153, checked below, the ids run without a gap.
    ASSERT_EQ(all.size(), 153u);
    EXPECT_EQ(all.begin()->first, 1);
    EXPECT_EQ(all[1].kind, "Inserted");
    // Within one kind the rows follow the key, so the first inserted row is a=100. The identity
    // names b before a, as the key does, while cells list the columns in table order.
    EXPECT_EQ(all[1].identity, "b=TEXT \"y\", a=INTEGER 100");
    EXPECT_EQ(all[150].kind, "Inserted");
    EXPECT_EQ(all[151].kind, "Updated");
    EXPECT_EQ(all[151].identity, "b=TEXT \"x\", a=INTEGER 3");
    EXPECT_EQ(all[152].kind, "Deleted");
    EXPECT_EQ(all[153].kind, "Deleted");
    EXPECT_EQ(all[153].identity, "b=TEXT \"x\", a=INTEGER 2");

    // A limit of 0 is raised to 1 and does not give an empty page, which a paging caller would
    // take for the end.
    EXPECT_EQ(rows(QStringLiteral("t"), 0, 0).size(), 1);
    EXPECT_TRUE(rows(QStringLiteral("t"), 153).isEmpty());

    // A side on which the row does not exist has no value at all. That differs from a stored NULL,
    // which is shown as the text "NULL".
    const auto inserted = cells(QStringLiteral("t"), 1);
    ASSERT_EQ(inserted.size(), 3);
    for (const DifferenceCell& cell : inserted) {
        EXPECT_FALSE(cell.before);
        EXPECT_TRUE(cell.after);
        EXPECT_TRUE(cell.changed);
    }
    const auto deleted = cells(QStringLiteral("t"), 153);
    ASSERT_EQ(deleted.size(), 3);
    EXPECT_EQ(deleted[2], (DifferenceCell{QStringLiteral("v"), QStringLiteral("INTEGER 2"), std::nullopt, true}));
    // The last id is 153, so 154 reaches the case where the table has a result but the row does
    // not.
    EXPECT_EQ(failure([&] { cells(QStringLiteral("t"), 154); }).detail(), "This comparison row is no longer available.");
}

TEST_F(DatabaseDiffServiceTest, PreviewsAreBoundedOneLineTexts) {
    // The before table is empty, so each row is an inserted one and its after text is the preview
    // under test. printf pads an empty string to the given width with spaces and replace turns
    // them into x, which gives texts of an exact length.
    compare("CREATE TABLE p(id INTEGER PRIMARY KEY, v);",
            "CREATE TABLE p(id INTEGER PRIMARY KEY, v);"
            "INSERT INTO p VALUES"
            "(1, replace(printf('%1024s',''),' ','x')),"
            "(2, replace(printf('%1025s',''),' ','x')),"
            "(3, replace(printf('%1023s',''),' ','x') || 'é' || 'zz'),"
            "(4, zeroblob(64)),"
            "(5, CAST(x'0aff' || zeroblob(63) AS BLOB)),"
            "(6, 'q\"b''c\\d' || char(9,10,13,0,27,8232)),"
            "(7, ''),(8, x''),(9, 0.1),(10, NULL),(11, -7);");
    const auto page = rows(QStringLiteral("p"));
    ASSERT_EQ(page.size(), 11);
    std::map<QString, QString> previews;
    for (const DifferenceRow& row : page) {
        const auto rowCells = cells(QStringLiteral("p"), row.id);
        ASSERT_EQ(rowCells.size(), 2);
        // Dereferencing an empty optional is undefined, so a missing value has to stop the test
        // before the next line.
        ASSERT_TRUE(rowCells[1].after);
        previews[row.identity] = *rowCells[1].after;
    }
    const QString x1024(1024, u'x');
    const QString hex1023 = QString::fromLatin1(QByteArray(1023, 'x').toHex());
    // Text is cut after 1024 bytes and blobs after 64, and a cut preview ends with an ellipsis and
    // the full size. In row 3 the cut falls inside 'é', whose bytes are c3 a9: 1023 x and c3 make
    // 1024, which is not valid UTF-8, so the preview turns to hex. Its total is 1023 + 2 + 2 =
    // 1027. Row 5 shows 0aff and 62 zero bytes, 124 digits, of its 65 bytes. Row 6 has its control
    // characters and U+2028 escaped, which keeps the preview on one line.
    const std::pair<const char*, QString> expected[] = {
        {"id=INTEGER 1", QStringLiteral("TEXT \"") + x1024 + u'"'},
        {"id=INTEGER 2", QStringLiteral("TEXT \"") + x1024 + QStringLiteral("\"\u2026 [1025 bytes]")},
        {"id=INTEGER 3", QStringLiteral("TEXT UTF-8 hex ") + hex1023 + QStringLiteral("c3\u2026 [1027 bytes]")},
        {"id=INTEGER 4", QStringLiteral("BLOB hex ") + QString(128, u'0') + QStringLiteral(" [64 bytes]")},
        {"id=INTEGER 5", QStringLiteral("BLOB hex 0aff") + QString(124, u'0') + QStringLiteral("\u2026 [65 bytes]")},
        {"id=INTEGER 6", QStringLiteral("TEXT \"q\\\"b\\'c\\\\d\\t\\n\\r\\0\\u001b\\u2028\"")},
        {"id=INTEGER 7", QStringLiteral("TEXT \"\"")},
        {"id=INTEGER 8", QStringLiteral("BLOB (0 bytes)")},
        {"id=INTEGER 9", QStringLiteral("REAL 0.1")},
        {"id=INTEGER 10", QStringLiteral("NULL")},
        {"id=INTEGER 11", QStringLiteral("INTEGER -7")},
    };
    for (const auto& [identity, text] : expected)
        EXPECT_EQ(previews[QString::fromUtf8(identity)], text) << identity;

    // Closing drops the result and its folder, but the service still answers: later reads fail
    // with a sentence, and rows and cells each have their own.
    await(service.close());
    EXPECT_EQ(failure([&] { rows(QStringLiteral("p")); }).detail(), "No row comparison is available for this table.");
    EXPECT_EQ(failure([&] { cells(QStringLiteral("p"), 1); }).detail(), "No row comparison is available.");
    EXPECT_TRUE(resultFolders().isEmpty());
}

// MARK: - Schema

TEST_F(DatabaseDiffServiceTest, SchemaObjectsAreComparedByDefinitionText) {
    // Definitions are compared as text, so one extra space in `spaced` is enough to make it a
    // changed definition and leave its rows uncompared. A renamed table shows as one removed and
    // one added object. The view is the same on both sides and gets no entry, while an unchanged
    // table is listed because its rows are, or could not be, compared.
    const auto entries = compare(
        "CREATE TABLE same(id INTEGER PRIMARY KEY, v);"
        "CREATE TABLE spaced(id INTEGER PRIMARY KEY, v);"
        "CREATE TABLE old_name(id INTEGER PRIMARY KEY);"
        "CREATE TABLE loose(v);"
        "CREATE VIEW seen AS SELECT 1;",
        "CREATE TABLE same(id INTEGER PRIMARY KEY, v);"
        "CREATE TABLE spaced(id INTEGER PRIMARY KEY,  v);"
        "CREATE TABLE new_name(id INTEGER PRIMARY KEY);"
        "CREATE TABLE loose(v);"
        "CREATE VIEW seen AS SELECT 1;"
        "CREATE INDEX by_v ON same(v);");
    struct Expected {
        const char* id;
        const char* status;
        const char* explanation;
        bool before;
        bool after;
    };
    const Expected expected[] = {
        {"index:by_v", "Added", "Schema object added; rows not compared.", false, true},
        {"table:loose", "Not compared",
         "No declared primary key. Rowid/fingerprint matching could misidentify changed rows.", true, true},
        {"table:new_name", "Added", "Schema object added; rows not compared.", false, true},
        {"table:old_name", "Removed", "Schema object removed; rows not compared.", true, false},
        {"table:same", "Compared", "Matched by declared primary key: \u2068id\u2069", true, true},
        {"table:spaced", "Schema changed", "Definition changed; rows not compared.", true, true},
    };
    // Entries come in the order of their ids, so the index stands before the tables and the tables
    // go by name; the loop below depends on that.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(entries[i].id(), expected[i].id);
        EXPECT_EQ(entries[i].status, expected[i].status);
        EXPECT_EQ(entries[i].explanation, expected[i].explanation);
        EXPECT_EQ(entries[i].beforeSQL.has_value(), expected[i].before);
        EXPECT_EQ(entries[i].afterSQL.has_value(), expected[i].after);
    }
    // Only `same` is compared, and it has no row differences. The four excluded tables are loose,
    // new_name, old_name and spaced. The four schema changes are by_v, new_name, old_name and
    // spaced: `loose` has the same definition on both sides, and by_v is not a table.
    const DifferenceSummary summary(entries);
    EXPECT_EQ(summary.comparedTables, 1);
    EXPECT_EQ(summary.changedTables, 0);
    EXPECT_EQ(summary.excludedTables, 4);
    EXPECT_EQ(summary.schemaChanges, 4);
    EXPECT_EQ(DifferenceSummary(QList<TableDifference>()), DifferenceSummary());
}

TEST_F(DatabaseDiffServiceTest, AcceptsExactly4096SchemaObjects) {
    for (const int views : {4096, 4097}) {
        SCOPED_TRACE(views);
        // One transaction around the script spares a separate commit for each of the thousands of
        // views.
        std::string creates = "BEGIN;";
        for (int i = 0; i < views; ++i)
            creates += "CREATE VIEW v" + std::to_string(i) + " AS SELECT 1;";
        creates += "COMMIT;";
        // One file, held by two leases as two snapshots of it.
        const QString path = databases.create(QStringLiteral("views%1.sqlite").arg(views), creates.c_str());
        const auto run = [&] { return await(service.compare(leaseOver(path), leaseOver(path))); };
        if (views == 4096) {
            // Both leases read the same file, so no view differs and an accepted schema gives an
            // empty list. One view more is refused as a whole, not cut short to the limit.
            EXPECT_TRUE(run().isEmpty());
        } else {
            EXPECT_EQ(failure([&] { run(); }).detail(),
                      "Schema exceeds comparison limits (4096 objects, 64 KiB per definition).");
            EXPECT_TRUE(resultFolders().isEmpty());
        }
    }
}

// MARK: - Limits of one table

TEST_F(DatabaseDiffServiceTest, TableLimitsGiveNotComparedAndTheComparisonGoesOn) {
    // Table `a` goes from empty to 5000 rows, enough to run over a tiny storage or time budget.
    // Table `z` has one changed row and comes after `a`, so its result shows that the comparison
    // went on.
    const char* many = "CREATE TABLE a(id INTEGER PRIMARY KEY, v);"
                       "CREATE TABLE z(id INTEGER PRIMARY KEY, v); INSERT INTO z VALUES(1,1);";
    const char* manyAfter = "CREATE TABLE a(id INTEGER PRIMARY KEY, v);"
                            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<5000) "
                            "INSERT INTO a SELECT i, i FROM c;"
                            "CREATE TABLE z(id INTEGER PRIMARY KEY, v); INSERT INTO z VALUES(1,2);";
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        std::int64_t pages;
        bool slow; // a budget of a second for each table, and a second passes at every reading while "a" is compared
        const char* sentence;
    };
    // In the first case both blobs are larger than 1 MiB, which is 1048576 bytes. The second
    // allows only 4 storage pages. The third leaves storage at its default and lets the clock run
    // instead.
    const Case cases[] = {
        {"row over 1 MiB",
         "CREATE TABLE a(id INTEGER PRIMARY KEY, v); INSERT INTO a VALUES(1, zeroblob(1100000));"
         "CREATE TABLE z(id INTEGER PRIMARY KEY, v); INSERT INTO z VALUES(1,1);",
         "CREATE TABLE a(id INTEGER PRIMARY KEY, v); INSERT INTO a VALUES(1, zeroblob(1100001));"
         "CREATE TABLE z(id INTEGER PRIMARY KEY, v); INSERT INTO z VALUES(1,2);",
         DatabaseDiffService::defaultStoragePages, false,
         "A row exceeds the 1 MiB comparison limit; rows were not compared."},
        {"storage pages", many, manyAfter, 4, false,
         "Comparison result storage reached its 64 MiB budget or the disk is full; rows were not compared."},
        {"table seconds", many, manyAfter, DatabaseDiffService::defaultStoragePages, true,
         "Table comparison exceeded its time budget; no row counts were retained."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one service, so both settings are written on each pass; otherwise the 4
        // pages of the second case would still apply in the third.
        service.setStoragePages(c.pages);
        service.setTableSeconds(c.slow ? 1.0 : DatabaseDiffService::defaultTableSeconds);
        // The callback gets a table's name as its turn comes. It starts the clock for `a` and
        // stops it again for `z`, so `z` stays within its own one-second budget.
        const auto entries = compare(c.before, c.after, [&](const QString& table) {
            *clockStep = c.slow && table == u"a" ? 1.0 : 0.0;
        });
        ASSERT_EQ(entries.size(), 2);
        EXPECT_EQ(entries[0].status, "Not compared");
        EXPECT_EQ(entries[0].explanation, c.sentence);
        EXPECT_EQ(entries[0].updated + entries[0].inserted, 0);
        // Rows gathered before the limit was hit are not offered as a partial result; the table
        // counts as having none.
        EXPECT_EQ(failure([&] { rows(QStringLiteral("a")); }).detail(), "No row comparison is available for this table.");
        EXPECT_EQ(entries[1].status, "Compared");
        EXPECT_EQ(entries[1].updated, 1);
        EXPECT_EQ(rows(QStringLiteral("z")).size(), 1);
    }
}

// A generated column calling a function that only the database's own program has: the table
// is not compared, and its explanation is a sentence, not the comparison's internal statement.
TEST_F(DatabaseDiffServiceTest, UnknownFunctionOfAGeneratedColumnIsExplainedInASentence) {
    const auto create = [&](const QString& name, const char* rows) {
        const QString path = databases.path(name);
        const auto connection = test::openWritable(path);
        // The function belongs to this connection and is not stored in the file, so the script
        // below can use it while the comparison, on its own connection, cannot. It must be
        // registered before the script runs, and as deterministic, because SQLite accepts no other
        // kind in a generated column. It simply returns its argument.
        sqlite3_create_function_v2(
            connection->db(), "their_function", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
            [](sqlite3_context* context, int, sqlite3_value** values) { sqlite3_result_value(context, values[0]); },
            nullptr, nullptr, nullptr);
        // A generated column is virtual unless declared STORED, so `g` is worked out whenever it
        // is read. Reading the row for comparison is therefore what calls for the function.
        test::runScript(connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, v, g AS (their_function(v)));"
                                    "CREATE TABLE z(id INTEGER PRIMARY KEY, v);");
        test::runScript(connection, rows);
        return leaseOver(path);
    };
    const auto entries =
        await(service.compare(create(QStringLiteral("before.sqlite"), "INSERT INTO t(id, v) VALUES(1, 1);"),
                              create(QStringLiteral("after.sqlite"),
                                     "INSERT INTO t(id, v) VALUES(1, 2); INSERT INTO z VALUES(1, 1);")));
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, "t");
    EXPECT_EQ(entries[0].status, "Not compared");
    EXPECT_EQ(entries[0].explanation,
              "A generated column calls the function \u2068their_function\u2069, which is not available here; rows were not "
              "compared.")
        << entries[0].explanation.toStdString();
    // Table `z` was filled on the after side only, so its inserted row proves that the failure of
    // `t` did not end the comparison.
    EXPECT_EQ(entries[1].status, "Compared");
    EXPECT_EQ(entries[1].inserted, 1);
}

// A leased snapshot file replaced by a FIFO: the comparison refuses it at once, on either side,
// instead of blocking in an open that no cancellation reaches.
TEST_F(DatabaseDiffServiceTest, RefusesASnapshotFileThatIsNoLongerRegular) {
    const QString regular = databases.create(QStringLiteral("regular.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    const QString fifo = databases.path(QStringLiteral("fifo.sqlite"));
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. A service that simply opened the path would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "before" : "after");
        // The future is kept and not awaited at once, because waiting on a blocked comparison
        // would hang the test itself.
        QFuture<QList<TableDifference>> running =
            service.compare(leaseOver(before ? fifo : regular), leaseOver(before ? regular : fifo));
        if (!test::spinUntil([&] { return running.isFinished(); }, 60000)) {
            ADD_FAILURE() << "the comparison is blocked on the FIFO";
            // Let every open waiting for a writer go on, so that the suite does not hang.
            while (!running.isFinished()) {
                // With O_NONBLOCK, opening a FIFO for writing fails while no reader is there and
                // succeeds once one is waiting, which releases that reader. The service may open
                // the file more than once, so the loop repeats until the comparison has ended.
                const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    ::close(writer);
                std::this_thread::yield();
            }
            continue;
        }
        EXPECT_EQ(failure([&] { finishedResult(running); }).detail(), "The snapshot database is not a regular file.");
        EXPECT_TRUE(await(service.resultFolder()).isEmpty());
    }
}

// MARK: - Running comparisons

TEST_F(DatabaseDiffServiceTest, CancelThroughTheHandleEndsWithCode9AndRemovesTheFolder) {
    // All 400000 rows differ, since i is at least 1 and the after side holds -i. That keeps the
    // comparison busy long enough for a cancellation to reach a running statement.
    const char* big = "CREATE TABLE a(id INTEGER PRIMARY KEY, v);"
                      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<400000) "
                      "INSERT INTO a SELECT i, i FROM c;";
    const char* bigAfter = "CREATE TABLE a(id INTEGER PRIMARY KEY, v);"
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<400000) "
                           "INSERT INTO a SELECT i, -i FROM c;";
    std::atomic<bool> done{false};
    std::thread canceller;
    QStringList during;
    const DatabaseError error = failure([&] {
        compare(big, bigAfter, [&](const QString&) {
            // Taken in the middle of the comparison, this shows that a folder did exist, so that
            // its absence afterwards means it was removed.
            during = resultFolders();
            // An interrupt only reaches a running statement: keep asking until the comparison ends.
            canceller = std::thread([&] {
                // The scripts make a single table, so the callback starts this thread once. A
                // second table would assign to a thread that is still joinable, which ends the
                // program through std::terminate.
                while (!done.load()) {
                    service.cancellation()->cancel();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        });
    });
    // The thread uses `done` and the fixture by reference, so it has to be told to stop and joined
    // before this test returns. It is not joinable if the callback did not run.
    done.store(true);
    if (canceller.joinable())
        canceller.join();
    // Code 9 is SQLITE_INTERRUPT: cancelling a running comparison surfaces as SQLite's own error.
    // Cancelling before the start gives a Cancelled exception instead, as a later test shows.
    EXPECT_EQ(error.primaryCode(), 9);
    EXPECT_EQ(during.size(), 1);
    EXPECT_TRUE(resultFolders().isEmpty());
    EXPECT_TRUE(await(service.resultFolder()).isEmpty());
}

TEST_F(DatabaseDiffServiceTest, SecondComparisonIsRefusedWhileOneRuns) {
    DatabaseDiffService other;
    const QString one = databases.create(QStringLiteral("one.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    const QString two = databases.create(QStringLiteral("two.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);"
                                                                       "INSERT INTO t VALUES(1);");
    // Gives `other` a result to lose, so that the effect of the refused comparison on it can be
    // seen further down.
    ASSERT_EQ(await(other.compare(leaseOver(one), leaseOver(two))).size(), 1);
    ASSERT_EQ(await(other.rows(QStringLiteral("table:t"), 0, 100)).size(), 1);

    // Starts with an empty text, so the check below fails if the callback does not run.
    DatabaseError refused(QString(), 0);
    // Starting the second comparison from the first one's progress callback guarantees that the
    // first is still running, with no timing involved. The callback waits for the answer, so the
    // refusal must come at once and not after the first comparison has ended.
    compare("CREATE TABLE t(id INTEGER PRIMARY KEY);", "CREATE TABLE t(id INTEGER PRIMARY KEY);",
            [&](const QString&) { refused = failure([&] { await(other.compare(leaseOver(one), leaseOver(two))); }); });
    EXPECT_EQ(refused.detail(), "Another snapshot comparison is running. Wait for it to finish or cancel it first.");
    // Even a refused comparison drops the result its service held before.
    EXPECT_EQ(failure([&] { await(other.rows(QStringLiteral("table:t"), 0, 100)); }).detail(),
              "No row comparison is available for this table.");
    // Once the first has finished, the lock is free again.
    EXPECT_EQ(await(other.compare(leaseOver(one), leaseOver(two))).size(), 1);
}

TEST_F(DatabaseDiffServiceTest, RefusesSnapshotsOfOtherSourcesAndTheSameSnapshotTwice) {
    const QString one = databases.create(QStringLiteral("one.sqlite"), "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    const auto lease = leaseOver(one);
    // The files are the same, so it is the databaseID of the two snapshots that decides.
    EXPECT_EQ(failure([&] { await(service.compare(lease, leaseOver(one, QStringLiteral("other")))); }).detail(),
              "Choose snapshots from the same source history.");
    // Passing one lease twice means one snapshot id on both sides. Two leases over one file are
    // accepted elsewhere, so the path is not what counts.
    EXPECT_EQ(failure([&] { await(service.compare(lease, lease)); }).detail(), "Choose two different snapshots.");
    EXPECT_TRUE(resultFolders().isEmpty());

    // A comparison cancelled before it starts still drops the result held until then.
    compare("CREATE TABLE t(id INTEGER PRIMARY KEY);", "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    // Makes sure there is a folder to remove; without it the last checks would pass for nothing.
    ASSERT_EQ(resultFolders().size(), 1);
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(await(service.compare(lease, leaseOver(one), {}, cancelled)), Cancelled);
    EXPECT_TRUE(resultFolders().isEmpty());
    EXPECT_EQ(failure([&] { rows(QStringLiteral("t")); }).detail(), "No row comparison is available for this table.");
}

TEST_F(DatabaseDiffServiceTest, ComparesUtf16SnapshotsAndAttachesReadOnly) {
    // Only the row with the accented value changes. Its key and its old value both lie outside
    // ASCII, so the previews below also show that UTF-16 text is converted correctly.
    const auto entries = compare("PRAGMA encoding='UTF-16le';"
                                 "CREATE TABLE t(name TEXT PRIMARY KEY NOT NULL, v);"
                                 "INSERT INTO t VALUES('Zoë','été'),('Ann',1);",
                                 "PRAGMA encoding='UTF-16le';"
                                 "CREATE TABLE t(name TEXT PRIMARY KEY NOT NULL, v);"
                                 "INSERT INTO t VALUES('Zoë','ete'),('Ann',1);");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].updated, 1);
    const auto page = rows(QStringLiteral("t"));
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0].identity, QStringLiteral("name=TEXT \"Zoë\""));
    EXPECT_EQ(cells(QStringLiteral("t"), page[0].id)[1].before, QStringLiteral("TEXT \"été\""));

    const QString folder = await(service.resultFolder());
    ASSERT_FALSE(folder.isEmpty());
    struct stat status {};
    // The mask 0777 leaves out the file type bits. The folder must be open to its owner alone, and
    // the result file readable and writable by its owner alone, because it holds contents of the
    // compared databases.
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/results.sqlite").constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// MARK: - Sweep

TEST_F(DatabaseDiffServiceTest, SweepRemovesAbandonedResultsAndKeepsLiveOnes) {
    // The fixture's service keeps this result open in the present process, which makes it the live
    // one that both sweeps must leave in place.
    compare("CREATE TABLE t(id INTEGER PRIMARY KEY);", "CREATE TABLE t(id INTEGER PRIMARY KEY);");
    const QString live = await(service.resultFolder());
    ASSERT_FALSE(live.isEmpty());

    // A result folder laid out as a service leaves it, its lock held by another process.
    const QString other = privateTemporaryFolder() + "/orvik-diff-" + canonicalUuid(QUuid::createUuid());
    makePrivateFolder(other, false);
    // Closed at once, since only the file's presence matters here. The sweep goes by the lock, and
    // an empty file will do.
    FileDescriptor(createPrivateFile(other + "/results.sqlite")).reset();
    QProcess holder;
    // flock(1) holds the lock itself (-o: not its command), so killing it ends the hold.
    holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), QStringLiteral("-x"), other + "/lock", QStringLiteral("sh"),
                                           QStringLiteral("-c"), QStringLiteral("echo locked; read line")});
    // The word is printed after the lock has been taken, so waiting for it rules out a sweep that
    // runs too early.
    ASSERT_TRUE(holder.waitForReadyRead(60000));
    ASSERT_TRUE(holder.readAllStandardOutput().startsWith("locked"));

    DatabaseDiffService::sweepAbandonedResults();
    EXPECT_TRUE(QFileInfo::exists(other + "/results.sqlite"));
    EXPECT_TRUE(QFileInfo::exists(live + "/results.sqlite"));

    // The other application is killed: its lock goes with it, and the next start sweeps its result.
    holder.kill();
    // The lock is released when the process is gone, not when the signal is sent, so the second
    // sweep has to wait for this.
    holder.waitForFinished();
    // The shell is a separate process and outlives the killed flock; the end of its input lets its
    // read return.
    holder.closeWriteChannel();
    DatabaseDiffService::sweepAbandonedResults();
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(live + "/results.sqlite"));
    // Both sides were the same empty table, so no rows is the right answer. The point is that the
    // call does not throw: the live result can still be read after two sweeps.
    EXPECT_EQ(rows(QStringLiteral("t")).size(), 0);
}

} // namespace
