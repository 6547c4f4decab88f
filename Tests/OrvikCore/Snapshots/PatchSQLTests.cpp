/*
 * Checks that change patches written as SQL text are exact, and that a patch which could not be
 * exact is refused. The first tests call PatchSQL directly and let an in-memory SQLite judge the
 * text: literals are read back and compared bit by bit, predicates are run against real rows. The
 * later tests share a fixture that writes two database files, has DatabaseDiffService compare
 * them, then asks that service for a patch over chosen change ids. A comparison has to come before
 * its patch, because the service builds from the comparison it holds. Refusals arrive as
 * DatabaseError, matched by code 1 and exact sentence.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/DatabaseDiffService.h"
#include "OrvikCore/Snapshots/PatchSQL.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace orvik;

namespace {

// Opened writable because the predicate test creates and fills a table in it; the literal tests
// only run SELECTs.
std::shared_ptr<SQLiteConnection> memoryConnection() {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.inMemory = true;
    return SQLiteConnection::open(QStringLiteral(":memory:"), options);
}

// What SQLite makes of an SQL expression: its storage class and its value as typeof and hex of
// the exact bytes (reals by their bits).
struct Evaluated {
    int type = SQLITE_NULL;
    QByteArray bytes;
};

// The storage class is read first and selects the matching column accessor, so SQLite never
// converts the value. A conversion would hide the very difference the tests look for, such as 1
// against 1.0. The bytes are copied into the result before the statement is destroyed, since
// SQLite's column pointers die with it.
Evaluated evaluate(SQLiteConnection& connection, const QByteArray& expression) {
    SQLiteStatement statement = connection.prepare("SELECT " + expression);
    EXPECT_TRUE(statement.step());
    // NULL matches none of the branches below and so keeps the empty bytes. A zero-length blob
    // also ends with empty bytes, because SQLite hands back a null pointer with length 0, so only
    // the type tells the two apart.
    Evaluated result;
    sqlite3_stmt* handle = statement.handle();
    result.type = sqlite3_column_type(handle, 0);
    if (result.type == SQLITE_FLOAT) {
        const double value = sqlite3_column_double(handle, 0);
        result.bytes = QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (result.type == SQLITE_INTEGER) {
        const sqlite3_int64 value = sqlite3_column_int64(handle, 0);
        result.bytes = QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (result.type == SQLITE_TEXT) {
        result.bytes = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(handle, 0)),
                                  sqlite3_column_bytes(handle, 0));
    } else if (result.type == SQLITE_BLOB) {
        result.bytes = QByteArray(static_cast<const char*>(sqlite3_column_blob(handle, 0)),
                                  sqlite3_column_bytes(handle, 0));
    }
    return result;
}

// Comparing bits instead of using == keeps -0.0 apart from 0.0, which compare equal as doubles.
QByteArray bitsOf(double value) { return QByteArray(reinterpret_cast<const char*>(&value), sizeof value); }
// The argument must already be a std::int64_t. A plain int converts equally well to double, so the
// call would be ambiguous and not compile; that is why the table below writes std::int64_t{0}.
QByteArray bitsOf(std::int64_t value) { return QByteArray(reinterpret_cast<const char*>(&value), sizeof value); }

} // namespace

TEST(PatchDirection, RawTextsAndAllCases) {
    ASSERT_EQ(allPatchDirections.size(), 2u);
    EXPECT_EQ(allPatchDirections[0], PatchDirection::forward);
    EXPECT_EQ(allPatchDirections[1], PatchDirection::reverse);
    EXPECT_EQ(patchDirectionText(PatchDirection::forward), QStringLiteral("Before \u2192 After"));
    EXPECT_EQ(patchDirectionText(PatchDirection::reverse), QStringLiteral("After \u2192 Before"));
    for (PatchDirection direction : allPatchDirections) {
        EXPECT_EQ(patchDirectionText(direction).toUtf8().size(), 16);
        EXPECT_EQ(patchDirectionFromText(patchDirectionText(direction)), direction);
    }
    // Parsing is an exact match. An ASCII arrow, a different case, a trailing space, an empty
    // string and the enumerator's own name each give nullopt rather than a nearest guess.
    for (const QString& other : {QStringLiteral("Before -> After"), QStringLiteral("before \u2192 after"),
                                 QStringLiteral("Before \u2192 After "), QString(), QStringLiteral("forward")})
        EXPECT_EQ(patchDirectionFromText(other), std::nullopt) << other.toStdString();
}

// Every literal is checked two ways: its exact text, and that SQLite reads it back as the same
// storage class and the same bytes or bits.
TEST(PatchSQLLiteral, WritesEveryStorageClassExactly) {
    const auto connection = memoryConnection();
    // Text is expected as a cast of its hexadecimal bytes, so quotes, semicolons, newlines,
    // comment dashes and zero bytes in a value never appear as SQL syntax. Reals always carry an
    // exponent, which makes SQLite read 1.0 back as a real and not as the integer 1. The integer
    // limits are here because one step further SQLite would read the number as a real.
    const struct {
        SQLiteValue value;
        QByteArray text;
        int type;
        QByteArray bytes;
    } cases[] = {
        {SQLiteValue::null(), "NULL", SQLITE_NULL, {}},
        {SQLiteValue::integer(0), "0", SQLITE_INTEGER, bitsOf(std::int64_t{0})},
        {SQLiteValue::integer(-42), "-42", SQLITE_INTEGER, bitsOf(std::int64_t{-42})},
        {SQLiteValue::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807", SQLITE_INTEGER,
         bitsOf(std::numeric_limits<std::int64_t>::max())},
        {SQLiteValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", SQLITE_INTEGER,
         bitsOf(std::numeric_limits<std::int64_t>::min())},
        {SQLiteValue::real(1.0), "1.0000000000000000e+00", SQLITE_FLOAT, bitsOf(1.0)},
        {SQLiteValue::real(-0.0), "-0.0000000000000000e+00", SQLITE_FLOAT, bitsOf(-0.0)},
        {SQLiteValue::real(50.2495110264889), "5.0249511026488896e+01", SQLITE_FLOAT, bitsOf(50.2495110264889)},
        {SQLiteValue::real(0.1), "1.0000000000000001e-01", SQLITE_FLOAT, bitsOf(0.1)},
        {SQLiteValue::real(1e20), "1.0000000000000000e+20", SQLITE_FLOAT, bitsOf(1e20)},
        {SQLiteValue::real(-1.7976931348623157e308), "-1.7976931348623157e+308", SQLITE_FLOAT,
         bitsOf(-1.7976931348623157e308)},
        {SQLiteValue::text("it's; \"x\"\n--"), "CAST(X'697427733b202278220a2d2d' AS TEXT)", SQLITE_TEXT,
         QByteArray("it's; \"x\"\n--")},
        {SQLiteValue::text(QByteArray("a\0b", 3)), "CAST(X'610062' AS TEXT)", SQLITE_TEXT, QByteArray("a\0b", 3)},
        {SQLiteValue::text(QByteArray("")), "CAST(X'' AS TEXT)", SQLITE_TEXT, QByteArray("")},
        {SQLiteValue::text(QStringLiteral("\u00e9\u2192")), "CAST(X'c3a9e28692' AS TEXT)", SQLITE_TEXT,
         QByteArray("\xc3\xa9\xe2\x86\x92")},
        {SQLiteValue::blob(QByteArray("\x00\xff\x0a", 3)), "X'00ff0a'", SQLITE_BLOB, QByteArray("\x00\xff\x0a", 3)},
        {SQLiteValue::blob(QByteArray("")), "X''", SQLITE_BLOB, QByteArray("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Passing the connection adds the read-back check for reals but must not alter the text,
        // so the call without one has to give the same result.
        const QByteArray text = PatchSQL::literal(c.value, connection.get());
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(PatchSQL::literal(c.value), c.text);
        const Evaluated back = evaluate(*connection, text);
        EXPECT_EQ(back.type, c.type);
        // Hexadecimal keeps zero bytes and binary data readable in a failure message.
        EXPECT_EQ(back.bytes.toHex(), c.bytes.toHex());
    }
}

TEST(PatchSQLLiteral, RefusesNonFiniteAndDeferredValues) {
    const struct {
        SQLiteValue value;
        const char* sentence;
    } cases[] = {
        {SQLiteValue::real(std::numeric_limits<double>::infinity()),
         "Non-finite numbers are not supported by patch export."},
        {SQLiteValue::real(-std::numeric_limits<double>::infinity()),
         "Non-finite numbers are not supported by patch export."},
        {SQLiteValue::real(std::numeric_limits<double>::quiet_NaN()),
         "Non-finite numbers are not supported by patch export."},
        {SQLiteValue::largeText(70000), "Deferred values cannot be exported in a patch."},
        {SQLiteValue::largeBlob(70000), "Deferred values cannot be exported in a patch."},
    };
    for (const auto& c : cases) {
        // No connection is passed, so these refusals must come from the value itself and not from
        // a failed read-back.
        const auto error = test::expectThrow<DatabaseError>([&] { PatchSQL::literal(c.value); });
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), QString::fromUtf8(c.sentence));
    }
}

// A real that the connection's SQL reader does not turn back into the identical double is refused
// rather than written approximately. Which reals those are depends on the SQLite build, so each
// candidate is judged by reading its 17-digit text back independently.
TEST(PatchSQLLiteral, RefusesRealsThatDoNotReadBackExactly) {
    const auto connection = memoryConnection();
    // Mostly values with extreme negative exponents, where decimal conversion is hardest,
    // including the smallest subnormal and the smallest normal double. The last one is an ordinary
    // number.
    const double candidates[] = {1.829402849984213e-298, -2.2606631148481385e-299, 4.665930768071146e-296,
                                 5e-324, 2.2250738585072014e-308, 50.2495110264889};
    for (double value : candidates) {
        char text[64];
        // One digit before the point and 16 after make 17 significant digits, enough to identify
        // any double. For example, 5e-324 is written as 4.9406564584124654e-324.
        std::snprintf(text, sizeof text, "%.16e", value);
        // This independent reading decides which branch is expected, so the test holds on any
        // SQLite build: an exact candidate must yield this very text, an inexact one must be
        // refused.
        const bool exact = evaluate(*connection, QByteArray(text)).bytes == bitsOf(value);
        SCOPED_TRACE(text);
        if (exact) {
            EXPECT_EQ(PatchSQL::literal(SQLiteValue::real(value), connection.get()), QByteArray(text));
        } else {
            const auto error = test::expectThrow<DatabaseError>(
                [&] { PatchSQL::literal(SQLiteValue::real(value), connection.get()); });
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail(), QStringLiteral("A real value cannot be written exactly in SQL."));
        }
    }
}

// Each column is tested twice. The typeof half separates 1 from 1.0 and text from a blob of the
// same bytes. The IS half compares the value, lets NULL match NULL where = would not, and carries
// COLLATE BINARY to override a column's own collation.
TEST(PatchSQLPredicate, MatchesOnlyTheSameStorageClassAndBytes) {
    // The quote inside the second name must come out doubled, as "na""me", or it would end the
    // identifier early.
    const QStringList columns{QStringLiteral("id"), QStringLiteral("na\"me"), QStringLiteral("v")};
    EXPECT_EQ(PatchSQL::predicate(columns, {SQLiteValue::integer(1), SQLiteValue::text("a"), SQLiteValue::null()}),
              QByteArray("(typeof(\"id\")=typeof(1) AND \"id\" COLLATE BINARY IS 1) AND "
                         "(typeof(\"na\"\"me\")=typeof(CAST(X'61' AS TEXT)) AND \"na\"\"me\" COLLATE BINARY IS "
                         "CAST(X'61' AS TEXT)) AND "
                         "(typeof(\"v\")=typeof(NULL) AND \"v\" COLLATE BINARY IS NULL)"));
    // The shorter list decides how many pairs are written.
    EXPECT_EQ(PatchSQL::predicate(columns, {SQLiteValue::integer(7)}),
              QByteArray("(typeof(\"id\")=typeof(7) AND \"id\" COLLATE BINARY IS 7)"));
    EXPECT_EQ(PatchSQL::predicate({QStringLiteral("id")}, {SQLiteValue::integer(7), SQLiteValue::integer(8)}),
              QByteArray("(typeof(\"id\")=typeof(7) AND \"id\" COLLATE BINARY IS 7)"));
    EXPECT_EQ(PatchSQL::predicate({}, {}), QByteArray());
    // A predicate is made of literals, so a value that cannot be written as one makes the whole
    // predicate throw.
    EXPECT_THROW(PatchSQL::predicate(columns, {SQLiteValue::real(std::nan(""))}), DatabaseError);

    // Against real rows: a NOCASE column, integer against real, NULL against NULL.
    const auto connection = memoryConnection();
    // Columns n and z have no declared type and therefore no conversion on insert: 1 stays an
    // integer and 1.0 stays a real. The blob put into the TEXT column k stays a blob too.
    connection->execute(QByteArrayLiteral("CREATE TABLE t(k TEXT COLLATE NOCASE, n, z)"));
    // X'416263' holds the bytes of Abc, so the third row differs from the first by storage class
    // alone, and the fourth differs from the first only in z.
    connection->execute(QByteArrayLiteral("INSERT INTO t VALUES('Abc', 1, NULL), ('abc', 1.0, NULL), "
                                          "(X'416263', 1, NULL), ('Abc', 1, 0)"));
    const QStringList tColumns{QStringLiteral("k"), QStringLiteral("n"), QStringLiteral("z")};
    const auto count = [&](const QList<SQLiteValue>& values) {
        SQLiteStatement statement =
            connection->prepare("SELECT count(*) FROM t WHERE " + PatchSQL::predicate(tColumns, values));
        EXPECT_TRUE(statement.step());
        return statement.value(0).integerValue();
    };
    EXPECT_EQ(count({SQLiteValue::text("Abc"), SQLiteValue::integer(1), SQLiteValue::null()}), 1);
    EXPECT_EQ(count({SQLiteValue::text("abc"), SQLiteValue::real(1.0), SQLiteValue::null()}), 1);
    EXPECT_EQ(count({SQLiteValue::blob("Abc"), SQLiteValue::integer(1), SQLiteValue::null()}), 1);
    // No row matches, although the NOCASE column would by itself treat ABC, Abc and abc as equal.
    EXPECT_EQ(count({SQLiteValue::text("ABC"), SQLiteValue::integer(1), SQLiteValue::null()}), 0);
    // With two values for three columns z is not tested, so the first and the fourth row both
    // match.
    EXPECT_EQ(count({SQLiteValue::text("Abc"), SQLiteValue::integer(1)}), 2);
}

// ---- refusals of the patch builder -------------------------------------------------------------

namespace {

// Every lease has a fresh id but the same databaseID, so the service sees two snapshots of one
// database. The lock is made from -1, which is no open file descriptor, so no lock file is needed.
std::shared_ptr<SnapshotLease> leaseOf(const QString& path) {
    Snapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.databaseID = QStringLiteral("patch");
    return std::make_shared<SnapshotLease>(snapshot, path, FileLock::adopt(-1, true));
}

// Fixture for building patches from real comparisons. A test calls compare first, which records
// the two files and leaves the result in the service; patch, refusal and applyToSource then work
// on that latest comparison. Change ids are counted from 1 within one comparison, so ids from an
// earlier one must not be carried over.
class PatchRefusalTest : public ::testing::Test {
protected:
    // Compares the two states of a table "t" made by the scripts; returns its change count.
    std::int64_t compare(const char* before, const char* after, const char* common = "") {
        // Static, so the number goes on rising across calls and tests. Tests that compare in a
        // loop thus get new file names each time and never write over the files of the comparison
        // before.
        static int serial = 0;
        ++serial;
        // The common script runs first in both files, which gives them the same schema and lets
        // the two scripts differ in rows alone.
        const QString b = databases.create(QStringLiteral("before%1.sqlite").arg(serial),
                                           (QByteArray(common) + before).constData());
        const QString a = databases.create(QStringLiteral("after%1.sqlite").arg(serial),
                                           (QByteArray(common) + after).constData());
        before_ = b;
        after_ = a;
        // Waits for the asynchronous comparison; an error inside it comes out here as an
        // exception.
        const QList<TableDifference> result = finishedResult(service.compare(leaseOf(b), leaseOf(a)));
        for (const TableDifference& entry : result)
            if (entry.id() == u"table:t") {
                EXPECT_EQ(entry.status, QStringLiteral("Compared")) << entry.explanation.toStdString();
                return entry.inserted + entry.updated + entry.deleted;
            }
        // Zero is returned along with the failure, so a caller that expects changes stops at its
        // own assertion too.
        ADD_FAILURE() << "table t was not compared";
        return 0;
    }

    // Runs the patch on a copy of the snapshot it was built from; SQLite's message when it fails.
    QString applyToSource(const SQLPatch& built) {
        const QString target = databases.path(QStringLiteral("target.sqlite"));
        // QFile::copy does not overwrite, so the target left by an earlier call has to go first.
        QFile::remove(target);
        // A forward patch turns the before state into the after state, so it starts from the
        // before file; a reverse patch starts from the after file.
        if (!QFile::copy(built.direction == PatchDirection::forward ? before_ : after_, target))
            return QStringLiteral("cannot copy the source");
        // QFile::copy takes the source's permissions along, so write access is set before the copy
        // is opened for writing.
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const auto connection = test::openWritable(target);
        char* message = nullptr;
        const int result = sqlite3_exec(connection->db(), built.sql.toUtf8().constData(), nullptr, nullptr, &message);
        // An empty string means success. The text is copied before the message is released, and
        // sqlite3_free accepts the null pointer that a successful run leaves.
        const QString text = result == SQLITE_OK ? QString() : QString::fromUtf8(message ? message : "failed");
        sqlite3_free(message);
        return text;
    }

    SQLPatch patch(const QSet<std::int64_t>& ids, PatchDirection direction = PatchDirection::forward) {
        return finishedResult(service.sqlPatch(QStringLiteral("table:t"), ids, direction));
    }

    // Expects the build to throw and returns the sentence shown to the user, so each test compares
    // only that. A patch that is built unexpectedly fails the test here.
    QString refusal(const QSet<std::int64_t>& ids, PatchDirection direction = PatchDirection::forward) {
        const auto error = test::expectThrow<DatabaseError>([&] { patch(ids, direction); });
        EXPECT_EQ(error.code(), 1);
        return error.detail();
    }

    // Both ends are included: range(1, 1000) holds 1000 ids.
    static QSet<std::int64_t> range(std::int64_t first, std::int64_t last) {
        QSet<std::int64_t> ids;
        for (std::int64_t id = first; id <= last; ++id)
            ids.insert(id);
        return ids;
    }

    // Declared before the service and so destroyed after it, which keeps the databases in place
    // until the service has gone.
    test::TemporaryDatabases databases;
    DatabaseDiffService service;
    QString before_; // the two files of the last comparison
    QString after_;
};

// One sentence answers several cases: nothing compared, no ids, more than 1,000 ids, a table that
// was not compared, and a closed service.
const QString selectRows = QStringLiteral("Select 1\u20131,000 rows from a supported comparison.");

} // namespace

TEST_F(PatchRefusalTest, SelectionMustHoldOneToAThousandHeldChanges) {
    EXPECT_EQ(refusal({1}), selectRows); // nothing compared yet
    // The after file gains 1001 rows, one more than a patch may hold, so both sides of the limit
    // can be tried on a single comparison with ids 1 to 1001.
    ASSERT_EQ(compare("", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1001) "
                          "INSERT INTO t SELECT i, i FROM n;",
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"),
              1001);
    EXPECT_EQ(refusal({}), selectRows);
    EXPECT_EQ(refusal(range(1, 1001)), selectRows);
    EXPECT_EQ(test::expectThrow<DatabaseError>([&] {
                  finishedResult(service.sqlPatch(QStringLiteral("table:other"), {1}, PatchDirection::forward));
              }).detail(),
              selectRows);
    // The selection's size is fine, but 1002 is one past the last change, so a different sentence
    // is expected.
    EXPECT_EQ(refusal({1002}), QStringLiteral("A selected change is no longer available."));

    const SQLPatch accepted = patch(range(1, 1000));
    EXPECT_EQ(accepted.rowCount, 1000);
    EXPECT_TRUE(accepted.sql.startsWith(
        QStringLiteral("-- Orvik guarded patch: Before \u2192 After, 1000 selected row changes.\n")));

    // Each patch has its own gate.
    static const QRegularExpression gate(QStringLiteral("CREATE TEMP TABLE \"orvik_patch_([0-9A-F]{32})\""));
    // The same selection and direction are built twice, so a name derived from the patch's content
    // would repeat and fail the comparison below.
    const auto first = gate.match(patch({1}, PatchDirection::reverse).sql);
    const auto second = gate.match(patch({1}, PatchDirection::reverse).sql);
    ASSERT_TRUE(first.hasMatch() && second.hasMatch());
    EXPECT_NE(first.captured(1), second.captured(1));

    // Closing drops the held comparison. The wait makes sure that has happened before the next
    // request, which is then answered as if nothing had been compared.
    service.close().waitForFinished();
    EXPECT_EQ(refusal({1}), selectRows);
}

TEST_F(PatchRefusalTest, RefusesValuesThatCannotBeWrittenExactly) {
    // SQLite reads 9e999 as infinity, and its printf with %.*c repeats a character as often as the
    // number says. 65537 is one byte over 64 KiB, and the byte ff cannot occur in valid UTF-8.
    const struct {
        const char* after;
        QString sentence;
    } cases[] = {
        {"INSERT INTO t VALUES(1, 9e999);", QStringLiteral("Non-finite numbers are not supported by patch export.")},
        {"INSERT INTO t VALUES(1, -9e999);", QStringLiteral("Non-finite numbers are not supported by patch export.")},
        {"INSERT INTO t VALUES(1, printf('%.*c', 65537, 'x'));",
         QStringLiteral("Guided changes support cells up to 64 KiB.")},
        {"INSERT INTO t VALUES(1, zeroblob(65537));", QStringLiteral("Guided changes support cells up to 64 KiB.")},
        {"INSERT INTO t VALUES(1, CAST(X'61ff62' AS TEXT));",
         QStringLiteral("Invalid UTF-8 must be handled through raw SQL or export.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        ASSERT_EQ(compare("INSERT INTO t VALUES(1, 1.5);", c.after, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"), 1);
        // The value is written as the new value in one direction and asserted as the prior value
        // in the other; both refuse.
        EXPECT_EQ(refusal({1}, PatchDirection::forward), c.sentence);
        EXPECT_EQ(refusal({1}, PatchDirection::reverse), c.sentence);
    }
    // A cell of exactly 64 KiB is written.
    ASSERT_EQ(compare("INSERT INTO t VALUES(1, 1.5);", "INSERT INTO t VALUES(1, printf('%.*c', 65536, 'x'));",
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"),
              1);
    // Each x becomes the two digits 78, so the largest permitted cell takes 131,072 hexadecimal
    // digits in the patch.
    EXPECT_TRUE(patch({1}).sql.contains(QStringLiteral("CAST(X'") + QString(QStringLiteral("78")).repeated(65536)));
}

TEST_F(PatchRefusalTest, RefusesTablesWithHiddenEffects) {
    // The key and c1 to c64 make 65 columns, one over the limit.
    QByteArray wide = "CREATE TABLE t(id INTEGER PRIMARY KEY";
    for (int i = 1; i < 65; ++i)
        wide += ", c" + QByteArray::number(i);
    wide += ");";
    // The first and fourth cases reach beyond table t itself. A trigger on an unrelated table is
    // enough for a refusal, and so is a foreign key held by another table, even when it spells the
    // name as T.
    const struct {
        QByteArray common;
        QString sentence;
    } cases[] = {
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
         "CREATE TABLE log(x); CREATE TRIGGER tr AFTER INSERT ON log BEGIN SELECT 1; END;",
         QStringLiteral("Guided changes do not yet support databases with triggers. Use the SQL editor after "
                        "reviewing their effects.")},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE ON CONFLICT REPLACE);",
         QStringLiteral("REPLACE conflict policies are not supported for guided changes.")},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v, g GENERATED ALWAYS AS (v || 'x'));",
         QStringLiteral("Generated columns are not supported for guided changes yet.")},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE child(x REFERENCES T(id));",
         QStringLiteral("This table has foreign-key dependencies; guided changes are not supported yet.")},
        {wide, QStringLiteral("Guided changes support at most 64 columns.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.common.toStdString());
        // Only the id is inserted, so the same scripts fit every schema above. Row 1 is deleted
        // and row 2 inserted, which counts as two changes. The comparison itself succeeds; only
        // the patch is refused.
        ASSERT_EQ(compare("INSERT INTO t(id) VALUES(1);", "INSERT INTO t(id) VALUES(2);", c.common.constData()), 2);
        EXPECT_EQ(refusal({1, 2}), c.sentence);
    }
}

TEST_F(PatchRefusalTest, RefusesUTF16Snapshots) {
    ASSERT_EQ(compare("INSERT INTO t VALUES(1, 'a');", "INSERT INTO t VALUES(1, 'b');",
                      "PRAGMA encoding='UTF-16le'; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"),
              1);
    EXPECT_EQ(refusal({1}), QStringLiteral("Patch export supports UTF-8 databases only."));
}

// The size is tested after every row: a selection that would pass 8 MiB stops early; one whose rows
// fit but whose closing assertions pass 8 MiB is refused when finished.
TEST_F(PatchRefusalTest, RefusesPatchesOverEightMiB) {
    const char* table = "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d);";
    ASSERT_EQ(compare("", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20) "
                          "INSERT INTO t SELECT i, printf('%.*c', 60000, 'a'), printf('%.*c', 60000, 'b'), "
                          "printf('%.*c', 60000, 'c'), printf('%.*c', 60000, 'd') FROM n;",
                      table),
              20);
    // Each row carries 240,000 bytes of text, or 480,000 hexadecimal digits. Sixteen rows give
    // 7,680,000 bytes, above 7 MiB but within the limit of 8,388,608; the eighteenth row would
    // pass it.
    EXPECT_GT(patch(range(1, 16)).sql.toUtf8().size(), 7 * 1024 * 1024);
    EXPECT_EQ(refusal(range(1, 20)), QStringLiteral("Patch exceeds 8 MiB. Select fewer rows."));

    // 1,000 inserted rows of one padded text each. The rows' statements grow by two hexadecimal
    // digits per padding byte; everything written after them (one changes()=1 assertion per row,
    // the end of the trigger, its INSERT and DROP) does not grow.
    const auto patchOfPadding = [&](qsizetype padding) {
        const QByteArray after = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
                                 "INSERT INTO t(id, a) SELECT i, printf('%.*c', " +
                                 QByteArray::number(padding) + ", 'x') FROM n;";
        EXPECT_EQ(compare("", after.constData(), table), 1000);
        return service.sqlPatch(QStringLiteral("table:t"), range(1, 1000), PatchDirection::forward);
    };
    // A patch that fits serves as the measure: its text shows how many bytes belong to the rows
    // and how many to the closing part.
    const QByteArray base = finishedResult(patchOfPadding(3000)).sql.toUtf8();
    // Finds the last guarded insert and steps past its newline, to where the closing assertions
    // begin. The length of the first one, newline included, then stands for all 1000.
    const qsizetype lastStatementEnd = base.indexOf('\n', base.lastIndexOf(";INSERT OR IGNORE")) + 1;
    const qsizetype changesLine = base.indexOf('\n', lastStatementEnd) + 1 - lastStatementEnd;
    const qsizetype closingBytes = 1000 * changesLine + (base.size() - base.lastIndexOf(";END;\n"));
    const qsizetype rowsBytes = base.size() - closingBytes; // what the per-row test sees at the end
    // Padding that puts the rows just under the limit, so the closing lines pass it.
    const qsizetype limit = 8388608;
    // One more padding byte adds two digits in each of 1000 rows, hence 2000. The aim is half the
    // closing part below the limit, which leaves room on both sides for the rounding of the
    // division. The rows already exceed 6,000,000 bytes at padding 3000, so extra stays below 1195
    // and no cell comes near 64 KiB.
    const qsizetype extra = (limit - closingBytes / 2 - rowsBytes) / 2000;
    // These three checks prove that the chosen padding lands between the two limits; otherwise the
    // refusal below could come from the per-row test.
    ASSERT_GT(extra, 0);
    ASSERT_GT(rowsBytes + extra * 2000 + closingBytes, limit);
    ASSERT_LT(rowsBytes + extra * 2000, limit);
    const auto error = test::expectThrow<DatabaseError>([&] { finishedResult(patchOfPadding(3000 + extra)); });
    // The sentence lacks the advice to select fewer rows, which shows that the refusal came at the
    // end and not while rows were being added.
    EXPECT_EQ(error.detail(), QStringLiteral("Patch exceeds 8 MiB."));
}

// Selected updated rows that hand a value of a unique index from one to the other (compared as the
// index compares it: its collation, its expression, its WHERE) would collide with each other on an
// exact copy of the source, in the order the patch writes them: such a patch is refused when
// built. Every patch that is built applies on its own source.
TEST_F(PatchRefusalTest, RefusesUniqueValuesExchangedBetweenUpdatedRows) {
    const QString exchange =
        QStringLiteral("Selected rows exchange values in a unique column. Export them in separate patches.");
    // In the first case row 1 is written first. Forward it would take b while row 2 still holds
    // it; in reverse it goes from b back to a, and row 2 can then move from c to b. The fourth
    // case turns on 2 and 2.0, which a unique index treats as equal although their storage classes
    // differ.
    const struct {
        const char* table;
        const char* before;
        const char* after;
        bool forwardRefused;
        bool reverseRefused;
    } cases[] = {
        // A chain (refused one way only: backwards each row gives its value up before the other
        // takes it), a swap, the same under a NOCASE unique index and across integer and real.
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);", "INSERT INTO t VALUES(1,'a',0),(2,'b',0);",
         "INSERT INTO t VALUES(1,'b',0),(2,'c',0);", true, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);", "INSERT INTO t VALUES(1,'a',0),(2,'b',0);",
         "INSERT INTO t VALUES(1,'b',0),(2,'a',0);", true, true},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX tu ON t(u COLLATE NOCASE);",
         "INSERT INTO t VALUES(1,'a',0),(2,'B',0);", "INSERT INTO t VALUES(1,'b',0),(2,'c',0);", true, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u, v, UNIQUE(v, u));", "INSERT INTO t VALUES(1,1,0),(2,2.0,0);",
         "INSERT INTO t VALUES(1,2,0),(2,3,0);", true, false},
        // Indexes on expressions, partial indexes whose WHERE holds, and a collated expression.
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX ix ON t(lower(u));",
         "INSERT INTO t VALUES(1,'a',0),(2,'b',0);", "INSERT INTO t VALUES(1,'B',0),(2,'c',0);", true, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX tu ON t(u) WHERE v>0;",
         "INSERT INTO t VALUES(1,'a',1),(2,'b',1);", "INSERT INTO t VALUES(1,'b',1),(2,'c',1);", true, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX tu ON t(u) WHERE v>0;",
         "INSERT INTO t VALUES(1,'a',1),(2,'b',1);", "INSERT INTO t VALUES(1,'b',1),(2,'a',1);", true, true},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX tu ON t(trim(u) COLLATE NOCASE);",
         "INSERT INTO t VALUES(1,'a',0),(2,' B',0);", "INSERT INTO t VALUES(1,'b',0),(2,'c',0);", true, false},
        // Values that do not move (also in a table that keeps its own sequence), NULLs, which never
        // collide, values a partial index holds twice and a swap outside a partial index's WHERE.
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);", "INSERT INTO t VALUES(1,'a',0),(2,'b',0);",
         "INSERT INTO t VALUES(1,'x',0),(2,'y',0);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, u TEXT UNIQUE, v);",
         "INSERT INTO t VALUES(1,'a',0),(2,'b',0);", "INSERT INTO t VALUES(1,'x',0),(2,'y',0);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, v);", "INSERT INTO t VALUES(1,'a',0),(2,'b',0);",
         "INSERT INTO t VALUES(1,'a',1),(2,'b',1);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u, v, UNIQUE(u, v));", "INSERT INTO t VALUES(1,'a',NULL),(2,'b',NULL);",
         "INSERT INTO t VALUES(1,'b',NULL),(2,'c',NULL);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u, v); CREATE UNIQUE INDEX tu ON t(u) WHERE v>0;",
         "INSERT INTO t VALUES(1,'x',0),(2,'x',0);", "INSERT INTO t VALUES(1,'x',-1),(2,'x',-2);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX tu ON t(u) WHERE v>0;",
         "INSERT INTO t VALUES(1,'a',0),(2,'b',0);", "INSERT INTO t VALUES(1,'b',0),(2,'a',0);", false, false},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT, v); CREATE UNIQUE INDEX ix ON t(lower(u));",
         "INSERT INTO t VALUES(1,'a',0),(2,'b',0);", "INSERT INTO t VALUES(1,'A',0),(2,'c',0);", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.before + " -> " + c.after);
        // Both rows are updated in every case, so the ids 1 and 2 always cover the whole change.
        ASSERT_EQ(compare(c.before, c.after, c.table), 2);
        for (PatchDirection direction : allPatchDirections) {
            SCOPED_TRACE(patchDirectionText(direction).toStdString());
            // A direction that is not refused is also run on a copy of its source, so SQLite's own
            // unique indexes confirm that the patch was rightly built.
            if (direction == PatchDirection::forward ? c.forwardRefused : c.reverseRefused)
                EXPECT_EQ(refusal({1, 2}, direction), exchange);
            else
                EXPECT_EQ(applyToSource(patch({1, 2}, direction)), QString());
            // Each row on its own builds.
            EXPECT_NO_THROW(patch({1}, direction));
            // The exchange rule looks for collisions among the selected rows, and a single row has
            // no partner to collide with. Only building is checked here.
            EXPECT_NO_THROW(patch({2}, direction));
        }
    }
}
