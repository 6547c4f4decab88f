/*
 * Runs CSV imports through FileTransfer into real SQLite files and then asks SQLite what was
 * stored. The fixture builds a fresh database for each test; import() writes the bytes to a new
 * CSV file and hands it to the transfer, and rows() reads the result back over a connection of its
 * own. Parameterized suites cover type inference, stored values and refused headers, while single
 * tests cover existing tables, progress, cancellation, locking and recovery snapshots. A test that
 * fills an existing table must create it first and then read its schema, because that schema goes
 * into the import. Tests of failing imports also check that the database holds just what it held
 * before.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Foundation/Cancellation.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/FileTransfer.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

namespace orvik {
namespace {

using test::expectThrow;
using test::runScript;

// A database, a CSV file beside it and a transfer whose recovery copies go to a private store.
class CSVImport : public ::testing::Test {
protected:
    // The order matters: the folder supplies the paths, and the transfer takes the snapshot
    // service built just before it. The table keep gives the database one known object, so a test
    // can compare the whole schema listing with "keep".
    void SetUp() override {
        database = folder.create(QStringLiteral("main.sqlite"), "CREATE TABLE keep(x); INSERT INTO keep VALUES (1);");
        snapshots = std::make_shared<SnapshotService>(folder.path(QStringLiteral("store")));
        transfer = std::make_unique<FileTransfer>(snapshots);
    }

    // Each call takes a new number, so a file from an earlier call is not overwritten. The QFile
    // is closed by its destructor on return, which flushes the bytes before a caller can pass the
    // path on. A short write is reported as a test failure.
    QString csv(const QByteArray& bytes) {
        const QString path = folder.path(QStringLiteral("input%1.csv").arg(++files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    }

    // Reads the catalog anew on each call, so tables made by runScript a moment earlier are found.
    // A missing name records a nonfatal failure and yields an empty schema, so the calling test
    // keeps running.
    TableSchema schema(const QString& table) {
        DatabaseReader reader;
        for (const DatabaseObject& object : finishedResult(reader.open(database)))
            if (object.name == table)
                return finishedResult(reader.schema(object));
        ADD_FAILURE() << "no table " << table.toStdString();
        return {};
    }

    // With std::nullopt for existing, the import makes the table itself and infers its columns;
    // with a schema it fills the table already there. The other options keep their defaults, so a
    // test that needs another encoding calls importNow itself.
    CSVImportResult import(const QByteArray& bytes, const QString& table, std::optional<TableSchema> existing,
                           bool header = true, FileTransfer::Progress progress = {}) {
        CSVOptions options;
        options.header = header;
        return transfer->importNow(csv(bytes), database, table, existing, options, progress);
    }

    // The rows of a query, each as its values' display texts joined by "|".
    QStringList rows(const char* sql) {
        // A new connection sees only committed data, which is what the rollback tests rely on. The
        // statement is declared after the connection and is therefore destroyed before it.
        const auto connection = SQLiteConnection::open(database, {});
        SQLiteStatement statement = connection->prepare(QByteArray(sql));
        QStringList result;
        while (statement.step()) {
            QStringList values;
            for (const SQLiteValue& value : statement.row(true))
                values.append(value.display());
            result.append(values.join(u'|'));
        }
        return result;
    }

    void expectIntact() { EXPECT_EQ(rows("PRAGMA integrity_check"), QStringList{"ok"}); }

    // Declared first so that it is destroyed last, after the transfer and the snapshot service
    // whose store lies inside it.
    test::TemporaryDatabases folder;
    QString database;
    std::shared_ptr<SnapshotService> snapshots;
    std::unique_ptr<FileTransfer> transfer;
    // Incremented before use, so the first file is input1.csv.
    int files = 0;
};

// An aggregate filled by position, so the order of its fields must match the case list. PrintTo
// makes GoogleTest show the case name in place of the raw bytes of the struct.
struct InferenceCase {
    // Also becomes the suffix of the test name, so it must be unique in its list and hold only
    // letters, digits and underscores.
    const char* name;
    friend void PrintTo(const InferenceCase& c, std::ostream* out) { *out << c.name; }
    QByteArray values; // one value per line, no header
    const char* type;
};

// Each case goes through SetUp again, so all of them can create a table named t.
class CSVImportInference : public CSVImport, public ::testing::WithParamInterface<InferenceCase> {};

// With the header turned off, the first line counts as data and takes part in the inference, and
// the column gets the generated name column_1. For "1\n2.5" the expected row is "column_1|REAL".
TEST_P(CSVImportInference, TypesTheColumn) {
    const InferenceCase& c = GetParam();
    import(c.values, QStringLiteral("t"), std::nullopt, false);
    EXPECT_EQ(rows("SELECT name, type FROM pragma_table_info('t')"), QStringList{QStringLiteral("column_1|") + c.type});
}

// A column becomes numeric only when each value has a plain numeric form: 007 would come back from
// an INTEGER column as 7, so it makes the column TEXT. Large integers matter once a decimal shares
// the column, since a double cannot hold every integer beyond 2^53, which is 9007199254740992. One
// below that, 9007199254740991 with 1.5 gives REAL; from that magnitude on the mix gives TEXT, in
// either order and for negative values too. Without a decimal, 9007199254740993 stays INTEGER.
INSTANTIATE_TEST_SUITE_P(
    CSVImport, CSVImportInference,
    ::testing::Values(InferenceCase{"Integers", "1\n2\n3", "INTEGER"},
                      InferenceCase{"IntegerAndDecimal", "1\n2.5", "REAL"},
                      InferenceCase{"EmptyValue", "1\n\n3", "TEXT"}, InferenceCase{"LeadingZero", "007", "TEXT"},
                      InferenceCase{"Exponent", "1e5", "TEXT"}, InferenceCase{"NegativeDecimal", "-0.5", "REAL"},
                      InferenceCase{"LonePointStart", ".5", "TEXT"},
                      InferenceCase{"LeadingZeroDecimal", "00.5", "TEXT"},
                      InferenceCase{"LargeIntegerThenDecimal", "9007199254740993\n1.5", "TEXT"},
                      InferenceCase{"DecimalThenLargeInteger", "1.5\n9007199254740993", "TEXT"},
                      InferenceCase{"NegativeLargeIntegerThenDecimal", "-9007199254740992\n1.5", "TEXT"},
                      InferenceCase{"LargeIntegerAlone", "9007199254740993", "INTEGER"},
                      InferenceCase{"BelowMarkThenDecimal", "9007199254740991\n1.5", "REAL"},
                      InferenceCase{"PlusSign", "+1", "TEXT"}, InferenceCase{"NegativeZero", "-0", "TEXT"},
                      InferenceCase{"Spaces", " 1", "TEXT"}, InferenceCase{"OutOfRange", "9223372036854775808", "TEXT"},
                      InferenceCase{"SmallestInteger", "-9223372036854775808", "INTEGER"},
                      InferenceCase{"TrailingPoint", "1.", "TEXT"}),
    [](const ::testing::TestParamInfo<InferenceCase>& row) { return std::string(row.param.name); });

// One column of a new table read without a header: its inferred type and what each row stores,
// as "integer 5", "real 0.5" or "text " and the hex of the stored bytes.
struct FieldCase {
    const char* name;
    friend void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }
    // A QByteArray, so that a case can carry NUL bytes by giving its length explicitly.
    QByteArray csv;
    const char* type;
    // One entry per record in file order; a case that expects a refusal leaves it empty.
    QStringList stored;
    CSVEncoding encoding = CSVEncoding::utf8;
    const char* error = nullptr; // the refusal instead, with no table made
};

// Uses uppercase to match SQLite's hex(), so text("007") gives "text 303037". A plain literal
// converts only up to its first NUL, which is why the NUL cases pass a QByteArray with a length.
QString text(const QByteArray& utf8) {
    return QStringLiteral("text ") + QString::fromLatin1(utf8.toHex().toUpper());
}

// Builds digit runs too long to write out; QByteArray takes the count first and the character
// second.
QByteArray repeated(char c, int count) {
    return QByteArray(count, c);
}

class CSVImportFields : public CSVImport, public ::testing::WithParamInterface<FieldCase> {};

// Calls importNow directly because the fixture's import() has no parameter for the encoding. A
// case either expects a refusal and stops there, or goes on to compare the type and the values.
TEST_P(CSVImportFields, StoreTheTypedValues) {
    const FieldCase& c = GetParam();
    CSVOptions options;
    options.header = false;
    options.encoding = c.encoding;
    // Kept as a lambda so that the same import can run inside expectThrow or on its own.
    const auto run = [&] { transfer->importNow(csv(c.csv), database, QStringLiteral("t"), std::nullopt, options, {}); };
    if (c.error) {
        const DatabaseError error = expectThrow<DatabaseError>(run);
        EXPECT_EQ(error.detail(), QString::fromUtf8(c.error));
        // The refusal must come without a table left behind, not merely without rows.
        EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name='t'").isEmpty());
        return;
    }
    run();
    EXPECT_EQ(rows("SELECT type FROM pragma_table_info('t')"), QStringList{QString::fromUtf8(c.type)});
    // Text is compared as hex so that NUL bytes, spaces and byte order marks show up in a
    // mismatch, while numbers go through quote(). The rowid order is the order of insertion here,
    // as the table has no key of its own.
    EXPECT_EQ(rows("SELECT typeof(column_1) || ' ' || iif(typeof(column_1) = 'text', hex(column_1), quote(column_1))"
                   " FROM t ORDER BY rowid"),
              c.stored);
}

// The long cases sit at the limits of a double. 298 nines and .5 round to 1.0e+298, but 310 nines
// exceed the largest double, so that column stays TEXT. A 1 after 400 zeros would underflow to
// zero and also stays TEXT, whereas 400 zeros alone really are zero and give REAL. A byte order
// mark is dropped once, at the very start and only as UTF-8; Latin-1 reads its three bytes as
// three characters. Note that -0.0 is accepted as REAL and stored as 0.0, while -0 makes the
// column TEXT.
INSTANTIATE_TEST_SUITE_P(
    CSVImport, CSVImportFields,
    ::testing::Values(
        FieldCase{"IntegerLimits", "9223372036854775807\n-9223372036854775808", "INTEGER",
                  {"integer 9223372036854775807", "integer -9223372036854775808"}},
        FieldCase{"BeyondTheLimits", "9223372036854775808\n-9223372036854775809", "TEXT",
                  {text("9223372036854775808"), text("-9223372036854775809")}},
        FieldCase{"LeadingZerosAndNegativeZero", "0\n007\n-0", "TEXT", {text("0"), text("007"), text("-0")}},
        FieldCase{"ZeroInARealColumn", "0\n0.5\n-0.5\n10.25\n-0.0", "REAL",
                  {"real 0.0", "real 0.5", "real -0.5", "real 10.25", "real 0.0"}},
        FieldCase{"Signs", "+1\n-1\n-\n+", "TEXT", {text("+1"), text("-1"), text("-"), text("+")}},
        FieldCase{"Exponents", "1e5\n1.5E3\n2", "TEXT", {text("1e5"), text("1.5E3"), text("2")}},
        FieldCase{"Spaces", " 1\n1 \n1 .5\n1. 5", "TEXT", {text(" 1"), text("1 "), text("1 .5"), text("1. 5")}},
        FieldCase{"NonAsciiDigits", "\xD9\xA1\xD9\xA2\n\xEF\xBC\x91\n1\xC2\xB2", "TEXT",
                  {text("\xD9\xA1\xD9\xA2"), text("\xEF\xBC\x91"), text("1\xC2\xB2")}},
        FieldCase{"EmptyFields", "1\n\n2", "TEXT", {text("1"), text(""), text("2")}},
        FieldCase{"NulBytes", QByteArray("1\0\n2.5\0\n3", 9), "TEXT",
                  {text(QByteArray("1\0", 2)), text(QByteArray("2.5\0", 4)), text("3")}},
        FieldCase{"InvalidUtf8", "1\n2\xC3(", "", {}, CSVEncoding::utf8,
                  "The CSV encoding is invalid. Choose the matching encoding."},
        FieldCase{"Latin1Text", "caf\xE9\n\xB9", "TEXT", {text("caf\xC3\xA9"), text("\xC2\xB9")}, CSVEncoding::latin1},
        FieldCase{"Latin1BytesOfAByteOrderMarkStay", "\xEF\xBB\xBF" "1\n2", "TEXT",
                  {text("\xC3\xAF\xC2\xBB\xC2\xBF" "1"), text("2")}, CSVEncoding::latin1},
        FieldCase{"UFEFFInTheFirstFieldStays", "1\xEF\xBB\xBF" "2\n3", "TEXT",
                  {text("1\xEF\xBB\xBF" "2"), text("3")}},
        FieldCase{"OnlyTheLeadingByteOrderMarkGoes", "\xEF\xBB\xBF\xEF\xBB\xBF" "1\n2", "TEXT",
                  {text("\xEF\xBB\xBF" "1"), text("2")}},
        FieldCase{"ByteOrderMarkInALaterRecordStays", "1\n\xEF\xBB\xBF" "2", "TEXT",
                  {text("1"), text("\xEF\xBB\xBF" "2")}},
        FieldCase{"LongWholePart", repeated('9', 298) + ".5", "REAL", {"real 1.0e+298"}},
        FieldCase{"WholePartTooLargeForADouble", repeated('9', 310) + ".5", "TEXT",
                  {text(repeated('9', 310) + ".5")}},
        FieldCase{"LongFraction", "0." + repeated('0', 296) + "1", "REAL", {"real 1.0e-297"}},
        FieldCase{"FractionUnderflowingToZero", "0." + repeated('0', 400) + "1", "TEXT",
                  {text("0." + repeated('0', 400) + "1")}},
        FieldCase{"LongZero", "0." + repeated('0', 400), "REAL", {"real 0.0"}}),
    [](const ::testing::TestParamInfo<FieldCase>& row) { return std::string(row.param.name); });

// Covers a leading mark, a quoted field with a comma in it and doubled quotes, which collapse to
// one: "B, ""Bo""" is stored as B, "Bo". The header names the columns and does not count as a row
// or as a value for inference, so id is INTEGER. A new table gets no recovery snapshot.
TEST_F(CSVImport, CreatesANewTableWithTheRows) {
    const CSVImportResult result =
        import("\xEF\xBB\xBFid,name\n1,Ann\n2,\"B, \"\"Bo\"\"\"\n", QStringLiteral("people"), std::nullopt);
    EXPECT_EQ(result.rows, 2);
    EXPECT_FALSE(result.recoverySnapshot);
    // The stored statement is compared as a whole, so the quoting of names and even the spacing
    // are fixed by this line.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_schema WHERE name='people'"),
              QStringList{R"(CREATE TABLE "people" ("id" INTEGER,"name" TEXT))"});
    EXPECT_EQ(rows("SELECT typeof(id), id, name FROM people"), (QStringList{"integer|1|Ann", "integer|2|B, \"Bo\""}));
}

TEST_F(CSVImport, ReadsWithoutAHeader) {
    // The literal is split after the mark because a hex escape swallows every hex digit that
    // follows; "\xBF5" would be read as a single escape.
    EXPECT_EQ(import("\xEF\xBB\xBF" "5,x,y\n6,z,w", QStringLiteral("t"), std::nullopt, false).rows, 2);
    EXPECT_EQ(rows("SELECT name, type FROM pragma_table_info('t')"),
              (QStringList{"column_1|INTEGER", "column_2|TEXT", "column_3|TEXT"}));
    EXPECT_EQ(rows("SELECT typeof(column_1), column_1 FROM t"), (QStringList{"integer|5", "integer|6"}));
}

// The mark must be gone before the quotes are parsed, or the first field would not begin with its
// quote and the quotes would end up in the name.
TEST_F(CSVImport, ByteOrderMarkBeforeAQuotedFirstField) {
    EXPECT_EQ(import("\xEF\xBB\xBF\"id\",\"name\"\n1,a\n", QStringLiteral("h"), std::nullopt).rows, 1);
    EXPECT_EQ(rows("SELECT name FROM pragma_table_info('h')"), (QStringList{"id", "name"}));
    // Quotes do not force a field to be text: "5" in quotes still gives an INTEGER column.
    EXPECT_EQ(import("\xEF\xBB\xBF\"5\",x\n", QStringLiteral("n"), std::nullopt, false).rows, 1);
    EXPECT_EQ(rows("SELECT typeof(column_1), column_1 FROM n"), QStringList{"integer|5"});
}

// The mark is the file's first three bytes alone: a U+FEFF after it is part of the first name.
TEST_F(CSVImport, UFEFFAfterTheMarkStaysInTheFirstColumnName) {
    EXPECT_EQ(import("\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b,c\n1,2\n", QStringLiteral("m"), std::nullopt).rows, 1);
    // U+FEFF is EF BB BF in UTF-8, so the first name reads 61, EFBBBF, 62. Comparing hex makes the
    // invisible character visible.
    EXPECT_EQ(rows("SELECT hex(name) FROM pragma_table_info('m')"), (QStringList{"61EFBBBF62", "63"}));
    // The preview follows the same rule: of two marks in a row the first goes and the second stays
    // in the name.
    const QList<QStringList> preview = transfer->previewNow(csv("\xEF\xBB\xBF\xEF\xBB\xBFid\n1\n"), CSVOptions{});
    EXPECT_EQ(preview, (QList<QStringList>{{QStringLiteral("\uFEFFid")}, {"1"}}));
}

// With no record there are no columns to create, so the import succeeds with zero rows and no
// table. A header alone does supply names, and columns without a value to judge by become TEXT.
TEST_F(CSVImport, EmptyFileCreatesNothingAndHeaderAloneMakesTextColumns) {
    EXPECT_EQ(import("", QStringLiteral("none"), std::nullopt).rows, 0);
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name='none'").isEmpty());
    EXPECT_EQ(import("a,b\n", QStringLiteral("headers"), std::nullopt).rows, 0);
    EXPECT_EQ(rows("SELECT type FROM pragma_table_info('headers')"), (QStringList{"TEXT", "TEXT"}));
}

// Without a header the fields fill the writable columns from left to right and skip the generated
// b: "1,2" sets a to 1 and c to 2, and b computes to 2. With the header "c,a" the names decide, so
// "7,8" gives a = 8, b = 16 and c = 7. In both imports d is not supplied and takes its default.
TEST_F(CSVImport, FillsTheNamedColumnsOfAnExistingTable) {
    runScript(test::openWritable(database),
              "CREATE TABLE g(a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2), c INTEGER, d TEXT DEFAULT 'dflt');");
    const TableSchema g = schema(QStringLiteral("g"));
    EXPECT_EQ(import("1,2\n3,\n", QStringLiteral("g"), g, false).rows, 2);
    EXPECT_EQ(import("c,a\n7,8\n", QStringLiteral("g"), g).rows, 1);
    // An empty field stays empty text even in an INTEGER column.
    EXPECT_EQ(rows("SELECT a, b, typeof(c), c, d FROM g ORDER BY rowid"),
              (QStringList{"1|2|integer|2|dflt", "3|6|text||dflt", "8|16|integer|7|dflt"}));
}

// Into an existing table every field goes in as text and the column's affinity decides what is
// stored, exactly as the sqlite3 shell's .import stores the same file.
TEST_F(CSVImport, ExistingTablesStoreWhatTheShellStores) {
    QProcess probe;
    probe.start(QStringLiteral("sqlite3"), {QStringLiteral("-version")});
    // Skipped only where the shell cannot start at all: a slow start on a busy machine fails.
    if (!probe.waitForStarted(60000))
        GTEST_SKIP() << "the sqlite3 shell is not installed";
    // A shell that starts but hangs or exits with an error fails the test and is not treated as
    // missing.
    ASSERT_TRUE(probe.waitForFinished(60000));
    ASSERT_EQ(probe.exitCode(), 0);

    // Both databases get these same tables. The first spans SQLite's affinities, including a
    // declared type that merely contains BLOB and a column with no type; the second is STRICT,
    // where ANY keeps a value as it was given.
    const char* tables = "CREATE TABLE a(i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB, m MYBLOB, u, v VARCHAR(9));"
                         "CREATE TABLE s(x ANY, i INTEGER, t TEXT) STRICT;";
    // Raw CSV text, so the last entry keeps its quotes and stays one field despite the comma.
    const QList<QByteArray> fields{"0x10", "0x7FFFFFFFFFFFFFFF", "007", "1.50", "+5", "1e5", " 5", "5 ", "-0",
                                   "1.0", "9223372036854775807", "9223372036854775808", "9007199254740993",
                                   "-12", "0.1", "1e999", "inf", "abc", "", "\"4,2\""};
    // Repeats one field across a whole record so that each column receives the same text: with a
    // width of 8, 007 becomes a line of eight 007 fields.
    const auto file = [&](const char* header, int width) {
        QByteArray bytes = QByteArray(header) + '\n';
        for (const QByteArray& field : fields)
            bytes += QByteArrayList(width, field).join(',') + '\n';
        return bytes;
    };
    // The STRICT INTEGER column takes only what it can store as an integer.
    const auto strictRows = [&] {
        // Only x and t vary; a record for 0x10 reads "0x10,7,0x10".
        QByteArray bytes = "x,i,t\n";
        for (const QByteArray& field : fields)
            bytes += field + ",7," + field + '\n';
        return bytes;
    };
    const QString shellDatabase = folder.create(QStringLiteral("shell.sqlite"), tables);
    runScript(test::openWritable(database), tables);
    const struct {
        const char* table;
        QByteArray csv;
    } imports[] = {{"a", file("i,r,n,t,b,m,u,v", 8)}, {"s", strictRows()}};
    for (const auto& each : imports) {
        // The shell needs a path of its own to read. import() writes the same bytes to a second
        // file, so both sides start from equal input.
        const QString path = csv(each.csv);
        import(each.csv, QString::fromUtf8(each.table), schema(QString::fromUtf8(each.table)));
        QProcess shell;
        // Merging the channels brings the shell's error messages into the text printed on failure.
        shell.setProcessChannelMode(QProcess::MergedChannels);
        // The table already exists, so .import would load the header as data if --skip 1 did not
        // pass over it. With -bail the shell stops at the first error instead of carrying on.
        shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), shellDatabase,
                                                QStringLiteral(".import --csv --skip 1 %1 %2").arg(path, each.table)});
        ASSERT_TRUE(shell.waitForFinished(60000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAll().toStdString();
    }
    // Flattens the result into one list of cells, row after row, so that two databases can be
    // compared by index.
    const auto stored = [](const QString& path, const char* sql) {
        const auto connection = SQLiteConnection::open(path, {});
        SQLiteStatement statement = connection->prepare(QByteArray(sql));
        QStringList cells;
        while (statement.step())
            for (const SQLiteValue& value : statement.row(true))
                cells.append(value.display());
        return cells;
    };
    // The storage class is compared along with the value, because equal-looking text can be stored
    // differently: 1.0 becomes "integer 1" in column i but "text '1.0'" in column t.
    for (const char* sql : {"SELECT typeof(i)||' '||quote(i), typeof(r)||' '||quote(r), typeof(n)||' '||quote(n),"
                            " typeof(t)||' '||quote(t), typeof(b)||' '||quote(b), typeof(m)||' '||quote(m),"
                            " typeof(u)||' '||quote(u), typeof(v)||' '||quote(v) FROM a ORDER BY rowid",
                            "SELECT typeof(x)||' '||quote(x), typeof(i)||' '||quote(i), typeof(t)||' '||quote(t)"
                            " FROM s ORDER BY rowid"}) {
        const QStringList expected = stored(shellDatabase, sql);
        const QStringList imported = stored(database, sql);
        // Checked with ASSERT since the loop indexes both lists by the expected size. To locate a
        // reported cell of table a, divide by its 8 columns: cell 10 is column n of the second
        // record.
        ASSERT_EQ(imported.size(), expected.size());
        for (qsizetype cell = 0; cell < expected.size(); ++cell)
            EXPECT_EQ(imported.at(cell).toStdString(), expected.at(cell).toStdString()) << "cell " << cell << " of " << sql;
    }
}

struct HeaderCase {
    const char* name;
    friend void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }
    QByteArray csv;
    // True aims the import at the table g made by the test, false at a new table n.
    bool existing;
    const char* error;
};

class CSVImportHeaders : public CSVImport, public ::testing::WithParamInterface<HeaderCase> {};

// Creates g in every case, so the same two checks at the end cover both kinds of target: g has no
// rows and n does not exist.
TEST_P(CSVImportHeaders, AreRefusedBeforeAnythingIsWritten) {
    const HeaderCase& c = GetParam();
    runScript(test::openWritable(database),
              "CREATE TABLE g(a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2), c TEXT);");
    std::optional<TableSchema> existing;
    if (c.existing)
        existing = schema(QStringLiteral("g"));
    const QString table = c.existing ? QStringLiteral("g") : QStringLiteral("n");
    const DatabaseError error = expectThrow<DatabaseError>([&] { import(c.csv, table, existing); });
    // SQLite's general error code; the detail text is what tells the refusals apart.
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), QString::fromUtf8(c.error));
    EXPECT_TRUE(rows("SELECT * FROM g").isEmpty());
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name='n'").isEmpty());
}

// The tests compare these messages in full, so a change of wording in the importer has to be
// repeated here.
constexpr const char* uniqueNames = "CSV column names must be nonempty and unique.";
constexpr const char* editableNames = "CSV headers must match editable destination columns.";
constexpr const char* nulCharacter = "The SQL text contains a NUL character. Remove it to run the statement.";

// Uniqueness ignores letter case, but matching a destination column does not: "A" is refused for
// column a. "a,A" into g breaks both rules and must report the uniqueness one. For a new table the
// records are read for inference before the table is made, and a wrong field count found then is
// reported without a row number. The NUL cases pass their length because a plain literal would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    CSVImport, CSVImportHeaders,
    ::testing::Values(HeaderCase{"DuplicateIgnoringCase", "id,Name,name\n1,2,3", false, uniqueNames},
                      HeaderCase{"EmptyName", "a,,b\n1,2,3", false, uniqueNames},
                      HeaderCase{"DuplicateIntoExisting", "a,A\n1,2", true, uniqueNames},
                      HeaderCase{"GeneratedColumn", "a,b\n1,2", true, editableNames},
                      HeaderCase{"LetterCaseDiffers", "A,c\n1,2", true, editableNames},
                      HeaderCase{"UnknownColumn", "a,x\n1,2", true, editableNames},
                      HeaderCase{"FieldCountDuringInference", "a,b\n1,2\n3", false,
                                 "CSV row has an unexpected number of fields."},
                      // A new table's column names are spliced into its CREATE TABLE.
                      HeaderCase{"NulInAHeaderCell", QByteArray("id,na\0me\n1,2", 12), false, nulCharacter},
                      HeaderCase{"NulEndsAHeaderCell", QByteArray("id,\"x\0\"\n1,2", 11), false, nulCharacter}),
    [](const ::testing::TestParamInfo<HeaderCase>& row) { return std::string(row.param.name); });

// The name typed for a new table is refused with a NUL in it; a field's NUL is bound and kept.
TEST_F(CSVImport, ANulInTheTableNameIsRefusedAndOneInAFieldIsData) {
    const QString nulName = QStringLiteral("n") + QChar(u'\0') + QStringLiteral("x");
    const DatabaseError error = expectThrow<DatabaseError>([&] { import("a\n1\n", nulName, std::nullopt); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.detail(), QString::fromUtf8(nulCharacter));
    // The whole schema is compared, so a table created under a shortened name such as "n" would be
    // caught too.
    EXPECT_EQ(rows("SELECT name FROM sqlite_schema"), QStringList{"keep"});

    EXPECT_EQ(import(QByteArray("a,b\nx\0y,2\n", 10), QStringLiteral("n"), std::nullopt).rows, 1);
    // length() on text counts only the characters before the first NUL and would give 1 here. The
    // cast to BLOB counts all three bytes: 78, 00, 79.
    EXPECT_EQ(rows("SELECT length(CAST(a AS BLOB)), hex(a), b FROM n"), QStringList{"3|780079|2"});
    expectIntact();
}

// The bad record comes after six good ones, so none of those may remain either. Rows are counted
// from the first record after the header, which makes the file's eighth line row 7.
TEST_F(CSVImport, FieldCountMismatchLeavesTheTableUnchanged) {
    runScript(test::openWritable(database), "CREATE TABLE t(a, b, c); INSERT INTO t VALUES ('old', 'old', 'old');");
    const DatabaseError error = expectThrow<DatabaseError>([&] {
        import("a,b,c\n1,1,1\n2,2,2\n3,3,3\n4,4,4\n5,5,5\n6,6,6\n7,7,7,7\n8,8,8\n", QStringLiteral("t"),
               schema(QStringLiteral("t")));
    });
    EXPECT_EQ(error.detail(), u"CSV row 7 has 4 fields; expected 3.");
    EXPECT_EQ(rows("SELECT * FROM t"), QStringList{"old|old|old"});
    expectIntact();
}

// The header names only a, so b receives NULL and breaks its NOT NULL rule. The error carries the
// general code 1, not SQLite's constraint code 19, and puts the row number before the message.
TEST_F(CSVImport, ConstraintFailureNamesTheRowAndCommitsNothing) {
    runScript(test::openWritable(database), "CREATE TABLE n(a TEXT, b TEXT NOT NULL);");
    const DatabaseError error =
        expectThrow<DatabaseError>([&] { import("a\nfirst\n", QStringLiteral("n"), schema(QStringLiteral("n"))); });
    EXPECT_EQ(error.code(), 1);
    // U+2068 and U+2069 are the Unicode characters that isolate text direction; the expected
    // message has a pair around each name.
    EXPECT_EQ(error.detail(),
              u"CSV row 1: That change violates a database constraint. NOT NULL constraint failed: \u2068n\u2069.\u2068b\u2069");
    EXPECT_TRUE(rows("SELECT * FROM n").isEmpty());
    expectIntact();
}

// The ids run from 1 to count without gaps, so a sum can show that each row arrived once.
QByteArray numberedRows(int count) {
    QByteArray bytes = "id,name\n";
    for (int row = 1; row <= count; ++row)
        bytes += QByteArray::number(row) + ",name " + QByteArray::number(row) + '\n';
    return bytes;
}

TEST_F(CSVImport, ReportsProgressEvery500RowsAndAtTheEnd) {
    QList<std::int64_t> reported;
    const CSVImportResult result = import(numberedRows(1234), QStringLiteral("t"), std::nullopt, true,
                                          [&](std::int64_t rows) { reported.append(rows); });
    EXPECT_EQ(result.rows, 1234);
    // 1234 rows give two full steps of 500 and a last report with the total.
    EXPECT_EQ(reported, (QList<std::int64_t>{500, 1000, 1234}));
    // 1234 * 1235 / 2 = 761995, the sum of all the ids.
    EXPECT_EQ(rows("SELECT count(*), sum(id) FROM t"), QStringList{"1234|761995"});
}

// The cancel comes from the progress callback, whose first call follows 500 rows, so there is work
// to undo. The creation of the table must be rolled back along with the rows.
TEST_F(CSVImport, CancelDuringTheInsertsRollsBackTheNewTable) {
    CancellationToken token;
    const CancellationToken::Scope scope(token);
    EXPECT_THROW(import(numberedRows(1234), QStringLiteral("t"), std::nullopt, true,
                        [&](std::int64_t) { token.cancel(); }),
                 Cancelled);
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name='t'").isEmpty());
    expectIntact();
}

TEST_F(CSVImport, InterruptArrivesAsCancellationNotAsARowFailure) {
    // Each insert is slow, so that the interrupt lands inside one.
    runScript(test::openWritable(database),
              "CREATE TABLE slow(id INTEGER, name TEXT, CHECK (length(hex(zeroblob(200000))) > 0));");
    // Read on this thread before the worker starts, so the worker only has to run the import.
    const TableSchema slow = schema(QStringLiteral("slow"));
    // The two flags are atomic because both threads use them. failure is a plain object: the
    // worker alone writes it, and it is read only after join().
    std::atomic<bool> started = false;
    std::atomic<bool> finished = false;
    std::optional<DatabaseError> failure;
    std::thread worker([&] {
        try {
            import(numberedRows(100000), QStringLiteral("slow"), slow, true, [&](std::int64_t) { started = true; });
        } catch (const DatabaseError& error) {
            failure = error;
        }
        finished = true;
    });
    // Cancelling starts only after the first progress report, so the import is known to be
    // inserting. It is repeated until the worker ends, so the test does not hang on a single call
    // coming at the right moment.
    while (!finished) {
        if (started)
            transfer->cancellation()->cancel();
        std::this_thread::yield();
    }
    worker.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->isCancellation()) << failure->detail().toStdString();
    // A row prefix would mean that the interrupt had been handled like a constraint failure of the
    // row being inserted.
    EXPECT_FALSE(failure->detail().startsWith(u"CSV row"));
    EXPECT_TRUE(rows("SELECT * FROM slow").isEmpty());
    expectIntact();
}

// A plain table needs no copy, but an import that can replace rows or fire a trigger does. The
// lowercase "replace" and the trigger's "WATCHED" for the table watched check that both are
// recognized whatever the letter case.
TEST_F(CSVImport, TablesWithSideEffectsGetARecoverySnapshot) {
    runScript(test::openWritable(database),
              "CREATE TABLE plain(id INTEGER PRIMARY KEY, v TEXT);"
              "CREATE TABLE replacing(id INTEGER PRIMARY KEY ON CONFLICT replace, v TEXT);"
              "INSERT INTO replacing VALUES (1, 'before');"
              "CREATE TABLE watched(id INTEGER PRIMARY KEY, v TEXT);"
              "CREATE TABLE log(v TEXT);"
              "CREATE TRIGGER note AFTER INSERT ON WATCHED BEGIN INSERT INTO log VALUES (new.v); END;");
    EXPECT_FALSE(import("id,v\n1,a\n", QStringLiteral("plain"), schema(QStringLiteral("plain"))).recoverySnapshot);

    // The id 1 already exists, so the conflict clause deletes the old row and inserts the new one.
    const CSVImportResult replaced =
        import("id,v\n1,after\n", QStringLiteral("replacing"), schema(QStringLiteral("replacing")));
    ASSERT_TRUE(replaced.recoverySnapshot);
    EXPECT_EQ(replaced.recoverySnapshot->label, QStringLiteral("Before CSV import"));
    EXPECT_EQ(rows("SELECT v FROM replacing"), QStringList{"after"});
    // The copy holds the row the import replaced.
    {
        // The inner block closes this connection to the copy before the next import runs.
        const auto copy = SQLiteConnection::open(snapshots->folder(*replaced.recoverySnapshot) +
                                                     QStringLiteral("/database.sqlite"),
                                                 {});
        SQLiteStatement before = copy->prepare(QByteArrayLiteral("SELECT v FROM replacing"));
        ASSERT_TRUE(before.step());
        EXPECT_EQ(before.value(0).display(), u"before");
    }

    EXPECT_TRUE(import("id,v\n5,x\n", QStringLiteral("watched"), schema(QStringLiteral("watched"))).recoverySnapshot);
    // The trigger did run, so the import changed a second table that its own schema argument never
    // mentioned.
    EXPECT_EQ(rows("SELECT v FROM log"), QStringList{"x"});
}

// The snapshot has to succeed before the first write. The second record has no conflict and could
// be inserted harmlessly, yet it must be missing as well.
TEST_F(CSVImport, FailedRecoverySnapshotWritesNothing) {
    runScript(test::openWritable(database), "CREATE TABLE r(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, v TEXT);"
                                            "INSERT INTO r VALUES (1, 'before');");
    // An ordinary file where the store's folder should be, so that no snapshot can be written
    // there.
    const QString blocked = folder.path(QStringLiteral("not-a-folder"));
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A separate transfer, because the fixture's own has a working store.
    FileTransfer failing(std::make_shared<SnapshotService>(blocked));
    CSVOptions options;
    EXPECT_ANY_THROW(failing.importNow(csv("id,v\n1,after\n2,new\n"), database, QStringLiteral("r"),
                                       schema(QStringLiteral("r")), options, {}));
    EXPECT_EQ(rows("SELECT * FROM r"), QStringList{"1|before"});
    expectIntact();
}

// BEGIN IMMEDIATE takes the write lock at once, and the other connection holds it for the whole
// import. The import must give up with an error and not wait forever.
TEST_F(CSVImport, WaitsForTheWriteLockThenFailsWithNothingWritten) {
    const auto other = test::openWritable(database);
    other->execute(QByteArrayLiteral("BEGIN IMMEDIATE"));
    const DatabaseError error =
        expectThrow<DatabaseError>([&] { import("a\n1\n", QStringLiteral("t"), std::nullopt); });
    // 5 is SQLITE_BUSY.
    EXPECT_EQ(error.primaryCode(), 5);
    other->execute(QByteArrayLiteral("ROLLBACK"));
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name='t'").isEmpty());
    expectIntact();
}

// The file has seven records with its header, and the preview counts the header among its six. The
// last one shown is therefore "5;e", and "6;f" is left out.
TEST_F(CSVImport, PreviewShowsTheFirstSixRecords) {
    const QList<QStringList> preview = transfer->previewNow(
        csv("\xEF\xBB\xBFid;name\n1;a\n2;b\n3;c\n4;d\n5;e\n6;f\n"), CSVOptions{.delimiter = ';'});
    ASSERT_EQ(preview.size(), 6);
    EXPECT_EQ(preview.first(), (QStringList{"id", "name"}));
    EXPECT_EQ(preview.last(), (QStringList{"5", "e"}));
}

} // namespace
} // namespace orvik
