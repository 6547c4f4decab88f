/*
 * Exercises reconciling a CSV file with a SQLite table: reading headers, converting fields,
 * classifying records as inserted, updated or unchanged, and committing the result. The tests
 * share a fixture that writes the database and CSV files into a temporary folder, reads the
 * table's schema, and hands both to one stager, which holds at most the plan of the latest
 * preparation. Successful runs are judged by the review's counts and previews, refused ones by the
 * exact error text and by the absence of a plan. Two tests step into the middle of a preparation
 * through a SQLite update hook, and two commit the plan and read the table back over a new
 * connection.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/DatabaseReader.h"
#include "OrvikCore/Plugins/Package/PluginWritePolicy.h"
#include "OrvikCore/Snapshots/SnapshotService.h"
#include "OrvikCore/Transfer/ReviewedChanges.h"
#include "OrvikCore/Foundation/Futures.h"

#include "Support/TestDatabase.h"
#include "Support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace orvik {
namespace {

using test::expectThrow;

// A value as "<case> <payload>", so that 7 and "7" and 7.0 read differently in failures.
std::string describe(const SQLiteValue& value) {
    switch (value.kind()) {
    case SQLiteValue::Kind::Null:
        return "null";
    case SQLiteValue::Kind::Integer:
        return "integer " + std::to_string(value.integerValue());
    case SQLiteValue::Kind::Real:
        // Seventeen significant digits are enough to tell any two doubles apart, so 0.1 reads
        // "0.10000000000000001". A whole number prints without a decimal point, 7.0 as "real 7",
        // which leaves the "real" prefix as the only difference from the integer.
        return "real " + QByteArray::number(value.realValue(), 'g', 17).toStdString();
    case SQLiteValue::Kind::Text:
        return "text " + value.bytes().toStdString();
    default:
        return "other " + value.display().toStdString();
    }
}

// An absent row reads "none", which keeps it apart from a row whose cells are all null ("null |
// null"). The separator test relies on describe() giving nonempty text for each value.
std::string describe(const std::optional<QList<SQLiteValue>>& values) {
    if (!values)
        return "none";
    std::string result;
    for (const SQLiteValue& value : *values)
        result += (result.empty() ? "" : " | ") + describe(value);
    return result;
}

// Runs an action at the n-th converted CSV record that a staging database takes in, from inside
// the preparation (through an update hook that every new plan.sqlite connection gets).
struct ScanHook {
    // The state is static because SQLite calls back through plain function pointers and the hook
    // is installed with a null context. It therefore outlives a single test, and TearDown has to
    // clear it.
    static inline std::function<void()> action;
    static inline int fireAt = 0;
    static inline int count = 0;

    // The short circuit makes count grow only for inserts into "canonical", and it keeps growing
    // after the action has run. With fireAt 2 and three records the action runs once, at the
    // second, and count ends at 3. SQLite forbids an update hook to modify the connection that
    // invoked it, so an action that writes must open a connection of its own.
    static void onUpdate(void*, int operation, const char*, const char* table, sqlite3_int64) {
        if (operation == SQLITE_INSERT && std::strcmp(table, "canonical") == 0 && ++count == fireAt && action)
            action();
    }
    // SQLite runs this for each connection opened in the process while it is registered, including
    // those to the database under test. The file name check restricts the hook to staging
    // databases, and the null check covers connections without a name. Any result other than
    // SQLITE_OK would make the open itself fail.
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        const char* name = sqlite3_db_filename(db, "main");
        if (name && QByteArray(name).endsWith("/plan.sqlite"))
            sqlite3_update_hook(db, onUpdate, nullptr);
        return SQLITE_OK;
    }
};

using Mapping = QList<CSVColumnMapping>;

CSVColumnMapping text(const char* destination) {
    return {QString::fromUtf8(destination), CSVConversion::text};
}
CSVColumnMapping integer(const char* destination) {
    return {QString::fromUtf8(destination), CSVConversion::integer};
}
CSVColumnMapping real(const char* destination) {
    return {QString::fromUtf8(destination), CSVConversion::real};
}

class Reconcile : public ::testing::Test {
protected:
    // Editing access starts out granted. The stager receives this same shared policy object, so a
    // test can withdraw access while a preparation is running.
    void SetUp() override { policy->update(true); }
    void TearDown() override {
        // Automatic extensions are registered for the whole process, so without the cancel later
        // tests would still have their staging connections hooked.
        if (hooked)
            sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&ScanHook::install));
        // The action usually captures the fixture, which is about to be destroyed, so it must not
        // survive the test. Resetting count lets the next test number its records from 1 again.
        ScanHook::action = nullptr;
        ScanHook::count = 0;
    }

    // Runs `action` at the n-th record of the preparations that follow.
    void hook(int fireAt, std::function<void()> action) {
        // The action is in place before the extension is registered, so no connection can see a
        // half-configured hook. The count is not reset here: records of preparations hooked
        // earlier in the same test would be included in it.
        ScanHook::fireAt = fireAt;
        ScanHook::action = std::move(action);
        // The cast is what the SQLite interface asks for: it takes a function without parameters
        // but calls it with the three that install() declares.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ScanHook::install));
        hooked = true;
    }

    void makeDatabase(const char* script) { database = folder.create(QStringLiteral("main.sqlite"), script); }

    QString csv(const QByteArray& bytes) {
        // The running number gives each call its own file, so a test can prepare several CSVs
        // without overwriting an earlier one.
        const QString path = folder.path(QStringLiteral("input%1.csv").arg(++files));
        QFile file(path);
        // EXPECT is used because ASSERT only compiles in functions returning void. The file is
        // closed, and its buffer flushed, when it goes out of scope on return, before the caller
        // opens the path.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    }

    // Reads the schema from the file at each call, so it matches the database the test has just
    // created. An unknown table records a failure and yields an empty schema instead of stopping
    // the test.
    TableSchema schema(const QString& table) {
        DatabaseReader reader;
        for (const DatabaseObject& object : finishedResult(reader.open(database)))
            if (object.name == table)
                return finishedResult(reader.schema(object));
        ADD_FAILURE() << "no table " << table.toStdString();
        return {};
    }

    // Prepares a reconciliation of `table` with the CSV text, the expected headers read from it.
    ChangeReview reconcile(const char* table, const QByteArray& bytes, const Mapping& mapping,
                           CSVReconcileMode mode = CSVReconcileMode::both,
                           std::optional<QString> nullToken = std::nullopt) {
        // Taking the expected headers from the same file means they cannot disagree with it. A
        // test of changed headers has to call the stager directly with headers of its own.
        const QString path = csv(bytes);
        const QStringList headers = stager.csvHeadersNow(path, {});
        return stager.reconcileCSVNow(database, schema(QString::fromUtf8(table)), path, {}, headers, mapping, mode,
                                      nullToken, policy);
    }

    // The refusal of a reconciliation, which must also leave no plan behind.
    QString refusal(const char* table, const QByteArray& bytes, const Mapping& mapping,
                    CSVReconcileMode mode = CSVReconcileMode::both, std::optional<QString> nullToken = std::nullopt) {
        // Any plan from an earlier successful preparation must be gone as well, since the checks
        // below look at the stager's whole state and not just at this call.
        const DatabaseError error = expectThrow<DatabaseError>([&] { reconcile(table, bytes, mapping, mode, nullToken); });
        EXPECT_FALSE(stager.hasPlan());
        EXPECT_EQ(stagingFolders(), 0);
        return error.detail();
    }

    // Looks at the disk rather than asking the stager, so a folder that the stager no longer knows
    // about is still counted.
    qsizetype stagingFolders() const {
        return QDir(folder.path(QStringLiteral("orvik")))
            .entryList({QStringLiteral("orvik-review-*")}, QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    }

    // Must stay declared before the stager, whose initializer asks it for the folder path. Members
    // are destroyed in reverse order, so the stager also goes away while the folder object still
    // exists.
    test::TemporaryDatabases folder;
    QString database;
    std::shared_ptr<PluginWritePolicy> policy = std::make_shared<PluginWritePolicy>();
    // Staging folders go below this test's own folder.
    ReviewedChanges stager{folder.folder() + QStringLiteral("/orvik")};
    int files = 0;
    bool hooked = false;
};

TEST_F(Reconcile, CSVHeaders) {
    // A null refusal means that the headers must be read successfully; otherwise the headers field
    // is not looked at.
    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList headers;
        const char* refusal;
    };
    // Some literals are split because a hex escape takes in as many hex digits as follow it:
    // "\xBF" directly followed by "a" or "b" would be read as one longer escape. Names starting
    // with "i" need no split.
    const Case cases[] = {
        {"plain", "id,name\n1,a\n", {"id", "name"}, nullptr},
        {"byte order mark removed", "\xEF\xBB\xBFid,name\n", {"id", "name"}, nullptr},
        {"byte order mark before quoted names", "\xEF\xBB\xBF\"id\",\"name\"\n", {"id", "name"}, nullptr},
        {"U+FEFF inside the first name stays", "\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b,c\n", {QStringLiteral("a\uFEFFb"), "c"},
         nullptr},
        {"a second mark stays", "\xEF\xBB\xBF\xEF\xBB\xBFid\n", {QStringLiteral("\uFEFFid")}, nullptr},
        {"letter case differs", "ID,id\n", {"ID", "id"}, nullptr},
        {"empty file", "", {}, "The CSV is empty."},
        {"duplicate name", "a,b,a\n1,2,3\n", {}, "CSV headers must be nonempty and unique."},
        {"empty name", "a,,b\n", {}, "CSV headers must be nonempty and unique."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = csv(c.bytes);
        if (c.refusal)
            EXPECT_EQ(expectThrow<DatabaseError>([&] { stager.csvHeadersNow(path, {}); }).detail(),
                      QString::fromUtf8(c.refusal));
        else
            EXPECT_EQ(stager.csvHeadersNow(path, {}), c.headers);
    }
}

// Each field converted into a column without affinity, where the converted value is kept as it is.
TEST_F(Reconcile, Conversions) {
    makeDatabase("CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v);");
    // Row numbers in the messages count records after the header, so the only record of each CSV
    // here is row 1.
    const char* integerRefusal = "CSV row 1, v: not a canonical signed 64-bit integer. Choose Text to preserve "
                                 "identifiers such as leading zeros.";
    const char* realRefusal = "CSV row 1, v: invalid finite number.";
    // One expected string serves both outcomes, so a case that is accepted when it should be
    // refused, or the reverse, fails on the comparison.
    struct Case {
        CSVConversion conversion;
        QByteArray field; // as written in the CSV
        std::optional<QString> nullToken;
        const char* expected; // describe() of the converted value, or the refusal
    };
    // The integer cases sit on both sides of the 64-bit range: -9223372036854775808 is accepted
    // and 9223372036854775808, one above the maximum, is not. The field "1,5" is quoted so that
    // its comma reaches the conversion instead of splitting the record. The null token is compared
    // with letter case and is checked before the conversion, which is why "NULL" passes even for
    // an integer column.
    const Case cases[] = {
        {CSVConversion::integer, "0", {}, "integer 0"},
        {CSVConversion::integer, "42", {}, "integer 42"},
        {CSVConversion::integer, "-42", {}, "integer -42"},
        {CSVConversion::integer, "-9223372036854775808", {}, "integer -9223372036854775808"},
        {CSVConversion::integer, "", {}, integerRefusal},
        {CSVConversion::integer, "+42", {}, integerRefusal},
        {CSVConversion::integer, "007", {}, integerRefusal},
        {CSVConversion::integer, "-0", {}, integerRefusal},
        {CSVConversion::integer, "4.0", {}, integerRefusal},
        {CSVConversion::integer, "1e3", {}, integerRefusal},
        {CSVConversion::integer, "9223372036854775808", {}, integerRefusal},
        {CSVConversion::integer, " 1", {}, integerRefusal},
        {CSVConversion::integer, "1 ", {}, integerRefusal},
        {CSVConversion::real, "1.5", {}, "real 1.5"},
        {CSVConversion::real, "-2", {}, "real -2"},
        {CSVConversion::real, ".5", {}, "real 0.5"},
        {CSVConversion::real, "1e-3", {}, "real 0.001"},
        {CSVConversion::real, "+7", {}, "real 7"},
        {CSVConversion::real, "0.1", {}, "real 0.10000000000000001"},
        {CSVConversion::real, "", {}, realRefusal},
        {CSVConversion::real, "\"1,5\"", {}, realRefusal},
        {CSVConversion::real, "1.5 ", {}, realRefusal},
        {CSVConversion::real, " 1.5", {}, realRefusal},
        {CSVConversion::real, "inf", {}, realRefusal},
        {CSVConversion::real, "nan", {}, realRefusal},
        {CSVConversion::real, "1e999", {}, realRefusal},
        {CSVConversion::text, " 007 ", {}, "text  007 "},
        {CSVConversion::text, "NULL", QStringLiteral("NULL"), "null"},
        {CSVConversion::text, "null", QStringLiteral("NULL"), "text null"},
        {CSVConversion::integer, "NULL", QStringLiteral("NULL"), "null"},
        {CSVConversion::real, "", QString(), "null"},
        {CSVConversion::text, "", {}, "text "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(title(c.conversion).toStdString() + " [" + c.field.toStdString() + "]");
        // Nothing is committed, so the table stays empty and the key x is a new row in each case.
        // The preview then holds one insert, whose second value is the converted field.
        const QByteArray bytes = "k,v\nx," + c.field + "\n";
        const Mapping mapping{text("k"), {QStringLiteral("v"), c.conversion}};
        try {
            const ChangeReview review = reconcile("t", bytes, mapping, CSVReconcileMode::both, c.nullToken);
            ASSERT_EQ(review.preview.size(), 1);
            ASSERT_TRUE(review.preview[0].after);
            EXPECT_EQ(describe(review.preview[0].after->at(1)), c.expected);
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.detail().toStdString(), c.expected);
            EXPECT_FALSE(stager.hasPlan());
        }
    }
}

// The staged values are those the table would store: the column's affinity applies, and in a
// STRICT table an ANY column keeps the text as it is.
TEST_F(Reconcile, StoredForms) {
    // The same field, 007, goes through each column type. As text it becomes the integer 7 in an
    // INTEGER column, and also in an ANY column of an ordinary table, where SQLite gives that type
    // name numeric affinity. As a real it is 7.0, which a REAL column keeps and a NUMERIC column
    // stores as the integer 7.
    struct Case {
        const char* create;
        CSVConversion conversion;
        const char* expected;
    };
    const Case cases[] = {
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v TEXT)", CSVConversion::text, "text 007"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v INTEGER)", CSVConversion::text, "integer 7"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v ANY)", CSVConversion::text, "integer 7"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v ANY) STRICT", CSVConversion::text, "text 007"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v REAL)", CSVConversion::real, "real 7"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v REAL) STRICT", CSVConversion::real, "real 7"},
        {"CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v NUMERIC)", CSVConversion::real, "integer 7"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        // Each case creates a table named t, so each needs a database file of its own.
        database = folder.create(QStringLiteral("forms%1.sqlite").arg(++index), c.create);
        const ChangeReview review = reconcile("t", "k,v\nx,007\n", {text("k"), {QStringLiteral("v"), c.conversion}});
        ASSERT_EQ(review.preview.size(), 1);
        EXPECT_EQ(describe(review.preview[0].after->at(1)), c.expected);
    }
}

TEST_F(Reconcile, RefusesChangedHeadersAndBadMappings) {
    makeDatabase("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, age INTEGER);");
    // The two texts tell apart a different number of headers from the same number with other or
    // repeated names.
    const QString changedCount = QStringLiteral("CSV headers changed. Reload the mapping.");
    const QString changedNames = QStringLiteral("CSV headers changed or contain duplicate names. Reload the mapping.");
    const QString badMapping = QStringLiteral("Map each primary-key column and use each destination column only once.");
    // The expected headers stand for what the caller saw when the mapping was made, and may differ
    // from those in the file.
    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList expected;
        Mapping mapping;
        bool header;
        QString refusal;
    };
    const QStringList headers{"id", "name"};
    const Mapping good{integer("id"), text("name")};
    // In the duplicate header case the expected list equals the file's headers, so the refusal
    // comes from the repetition and not from a difference. In the field count case the second
    // record has one field where the header has two.
    const Case cases[] = {
        {"no header row", "id,name\n1,a\n", headers, good, false,
         QStringLiteral("CSV reconciliation requires a header row.")},
        {"empty file", "", headers, good, true, changedCount},
        {"column gained", "id,name,age\n1,a,3\n", headers, good, true, changedCount},
        {"column renamed", "id,title\n1,a\n", headers, good, true, changedNames},
        {"duplicate header", "id,id\n1,1\n", {"id", "id"}, good, true, changedNames},
        {"nothing mapped", "id,name\n1,a\n", headers, {text(""), text("")}, true, badMapping},
        {"destination twice", "id,name\n1,a\n", headers, {integer("id"), integer("id")}, true, badMapping},
        {"key unmapped", "id,name\n1,a\n", headers, {text(""), text("name")}, true, badMapping},
        {"no such column", "id,name\n1,a\n", headers, {integer("id"), text("title")}, true, badMapping},
        {"field count", "id,name\n1,a\n2\n", headers, good, true,
         QStringLiteral("CSV row 2: field count mismatch or 100,000-row limit exceeded.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good preparation first: the refused one must drop it.
        reconcile("t", "id,name\n1,a\n", good);
        // Without this check the last expectation would also hold if no plan had ever been made.
        ASSERT_TRUE(stager.hasPlan());
        CSVOptions options;
        options.header = c.header;
        const DatabaseError error = expectThrow<DatabaseError>([&] {
            stager.reconcileCSVNow(database, schema(QStringLiteral("t")), csv(c.bytes), options, c.expected,
                                   c.mapping, CSVReconcileMode::both, std::nullopt, policy);
        });
        EXPECT_EQ(error.detail(), c.refusal);
        EXPECT_FALSE(stager.hasPlan());
    }
}

TEST_F(Reconcile, Modes) {
    makeDatabase("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, note TEXT);"
                 "INSERT INTO people VALUES (1, 'Ann', 30, 'x'), (2, 'Bob', 40, 'y');");
    // Ann's row is the same once 30.0 is stored as the integer 30; Bob's name changes; Cy is new.
    const QByteArray bytes = "id,name,age\n1,Ann,30.0\n2,Bobby,40\n3,Cy,50.0\n";
    // Age is converted as a real on purpose: 30.0 has to pass through the INTEGER affinity of the
    // column before it compares equal to the stored 30.
    const Mapping mapping{integer("id"), text("name"), real("age")};
    const std::string update = "integer 2 | text Bob | integer 40 | text y";
    const std::string updated = "integer 2 | text Bobby | integer 40 | text y";
    // An insert shows only the mapped columns, so there is no fourth value for note, while an
    // update shows the full row with note carried over.
    const std::string insert = "integer 3 | text Cy | integer 50";
    const QStringList all{"id", "name", "age", "note"};
    const QStringList mapped{"id", "name", "age"};
    struct Case {
        CSVReconcileMode mode;
        std::int64_t inserted, updated, unchanged;
        // The previews in order: afterColumns, before, after.
        QList<std::tuple<QStringList, std::string, std::string>> preview;
    };
    // Records that the mode leaves out count as unchanged, so the three counts add up to the 3
    // scanned. With insertOnly these are Ann and Bob, although Bob's name differs; with updateOnly
    // they are Ann and Cy, although Cy is not in the table.
    const Case cases[] = {
        {CSVReconcileMode::insertOnly, 1, 0, 2, {{mapped, "none", insert}}},
        {CSVReconcileMode::updateOnly, 0, 1, 2, {{all, update, updated}}},
        {CSVReconcileMode::both, 1, 1, 1, {{all, update, updated}, {mapped, "none", insert}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(title(c.mode).toStdString());
        const ChangeReview review = reconcile("people", bytes, mapping, c.mode);
        EXPECT_TRUE(stager.hasPlan());
        EXPECT_EQ(review.table, "people");
        EXPECT_EQ(review.columns, all);
        EXPECT_EQ(review.scanned, 3);
        EXPECT_EQ(review.inserted, c.inserted);
        EXPECT_EQ(review.updated, c.updated);
        EXPECT_EQ(review.unchanged, c.unchanged);
        ASSERT_EQ(review.preview.size(), c.preview.size());
        for (qsizetype i = 0; i < c.preview.size(); ++i) {
            // Preview ids number the changes from 0, not the CSV records: Bobby is record 2 but
            // has id 0.
            EXPECT_EQ(review.preview[i].id, i);
            EXPECT_EQ(review.preview[i].afterColumns, std::get<0>(c.preview[i]));
            EXPECT_EQ(describe(review.preview[i].before), std::get<1>(c.preview[i]));
            EXPECT_EQ(describe(review.preview[i].after), std::get<2>(c.preview[i]));
        }
    }
}

TEST_F(Reconcile, RefusesNullAndDuplicateKeys) {
    // The two tables differ in how keys compare: integers by value, codes without regard to ASCII
    // letter case through NOCASE, so abc and ABC collide.
    makeDatabase("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "CREATE TABLE codes(code TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, v TEXT);");
    struct Case {
        const char* table;
        QByteArray bytes;
        Mapping mapping;
        const char* refusal;
    };
    // The row named in a duplicate refusal is the later one of the pair: with ids 1, 2, 1 it is
    // row 3. The tables are empty, so the collisions are between CSV records and not with stored
    // rows.
    const Case cases[] = {
        {"t", "id,v\n1,a\nNULL,b\n", {integer("id"), text("v")}, "CSV row 2: matching keys cannot be NULL."},
        {"t", "id,v\n1,a\n2,b\n1,c\n", {integer("id"), text("v")},
         "CSV row 3: duplicate matching key. No changes saved."},
        // Both become the integer 7 in the key column before they are compared.
        {"t", "id,v\n007,a\n7,b\n", {text("id"), text("v")}, "CSV row 2: duplicate matching key. No changes saved."},
        {"codes", "code,v\nabc,1\nABC,2\n", {text("code"), text("v")},
         "CSV row 2: duplicate matching key. No changes saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        EXPECT_EQ(refusal(c.table, c.bytes, c.mapping, CSVReconcileMode::both, QStringLiteral("NULL")).toStdString(),
                  c.refusal);
    }
}

// A staging database that runs out of room while recording keys reports that, not a duplicate key.
TEST_F(Reconcile, FullStagingIsNotADuplicateKey) {
    makeDatabase("CREATE TABLE t(k TEXT PRIMARY KEY NOT NULL, v TEXT);");
    QByteArray bytes = "k,v\n";
    // The 40 keys of just over 1000 bytes add up to more than 40,000 bytes. The letters repeat
    // after 26 rows, but the row number at the end keeps the keys distinct: row 0 ends in 0 and
    // row 26, with the same letter, in 26.
    for (int row = 0; row < 40; ++row)
        bytes += QByteArray(1000, char('a' + row % 26)) + QByteArray::number(row) + ",x\n";
    stager.setStagingPageLimitForTesting(4);
    const DatabaseError error = expectThrow<DatabaseError>(
        [&] { reconcile("t", bytes, {text("k"), text("v")}, CSVReconcileMode::updateOnly); });
    // The SQLite result code has to survive into the error, since the text alone would not show
    // that lack of room was the cause.
    EXPECT_EQ(error.primaryCode(), SQLITE_FULL) << error.detail().toStdString();
    EXPECT_FALSE(error.detail().contains(QStringLiteral("duplicate")));
    EXPECT_FALSE(stager.hasPlan());

    // The same CSV passes once the limit is lifted, which proves that it holds no duplicate. The
    // table is empty and the mode only updates, so all 40 records count as unchanged.
    stager.setStagingPageLimitForTesting(0);
    EXPECT_EQ(reconcile("t", bytes, {text("k"), text("v")}, CSVReconcileMode::updateOnly).unchanged, 40);
}

TEST_F(Reconcile, LockDuringScanRevokesThePreparation) {
    makeDatabase("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    // Access is withdrawn at the first of three records, after the preparation has begun, so a
    // check made only at its start would miss it.
    hook(1, [this] { policy->update(false); });
    EXPECT_EQ(refusal("t", "id,v\n1,a\n2,b\n3,c\n", {integer("id"), text("v")}),
              "Plugin editing access was revoked. No changes were committed.");
}

TEST_F(Reconcile, WriteDuringPreparationIsDetected) {
    // In WAL mode a second connection can commit while another one is reading. With a rollback
    // journal, an open read transaction would block that commit.
    makeDatabase("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "CREATE TABLE other(x);");
    // The write goes to a table that the reconciliation does not use, and is still expected to
    // cause the refusal: the check covers the database, not just the reviewed table.
    hook(2, [this] { test::runScript(test::openWritable(database), "INSERT INTO other VALUES (1);"); });
    EXPECT_EQ(refusal("t", "id,v\n1,a\n2,b\n3,c\n", {integer("id"), text("v")}),
              "The database changed after review. Prepare a fresh preview.");
    // All three records were taken in although the write came at the second, so the change is
    // detected after the scan and not during it.
    EXPECT_EQ(ScanHook::count, 3);
}

// Committed, the reviewed reconciliation leaves the table as the CSV describes it: mapped cells
// from the CSV, unmapped ones as they were (or their defaults for new rows).
TEST_F(Reconcile, CommitMatchesTheCSV) {
    // The row with id 4 does not occur in the CSV and has to survive the commit, since reconciling
    // never deletes rows here.
    makeDatabase("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, note TEXT DEFAULT 'new');"
                 "INSERT INTO people VALUES (1, 'Ann', 30, 'x'), (2, 'Bob', 40, 'y'), (4, 'Dee', 20, 'z');");
    // The null token is an empty string, not an absent one, so the empty age of record 3 becomes
    // NULL instead of failing the integer conversion.
    const ChangeReview review = reconcile("people", "id,name,age\n1,Ann,30\n2,Bobby,41\n3,Cy,\n",
                                          {integer("id"), text("name"), integer("age")}, CSVReconcileMode::both,
                                          QString());
    // Bob's update and Cy's insert; Ann's record equals her stored row.
    EXPECT_EQ(review.changed(), 2);
    SnapshotService snapshots(folder.path(QStringLiteral("store")));
    // The review's id ties the commit to the plan that was prepared, and a successful commit uses
    // that plan up.
    EXPECT_TRUE(stager.commitNow(review.id, snapshots));
    EXPECT_FALSE(stager.hasPlan());

    // A separate connection sees only what has been committed to the file.
    const auto connection = SQLiteConnection::open(database, {});
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("SELECT * FROM people ORDER BY id"));
    QStringList rows;
    while (statement.step()) {
        std::string row;
        for (const SQLiteValue& value : statement.row(true))
            row += (row.empty() ? "" : " | ") + describe(value);
        rows.append(QString::fromStdString(row));
    }
    EXPECT_EQ(rows, (QStringList{"integer 1 | text Ann | integer 30 | text x",
                                 "integer 2 | text Bobby | integer 41 | text y",
                                 "integer 3 | text Cy | null | text new",
                                 "integer 4 | text Dee | integer 20 | text z"}));
}

TEST_F(Reconcile, TextBeginningWithZeroWidthNoBreakSpaceIsCommittedAsReviewed) {
    // Row 1 exists, so the two records cover both ways of writing: the first becomes an update and
    // the second an insert.
    makeDatabase("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'old');");
    // The bytes EF BB BF are a byte order mark only at the start of a file. Here they begin a
    // field and are data, and in the second record they are the whole name.
    const ChangeReview review =
        reconcile("t", "id,name\n1,\xEF\xBB\xBFupdated\n2,\xEF\xBB\xBF\n", {integer("id"), text("name")});
    ASSERT_EQ(review.preview.size(), 2);
    EXPECT_EQ(describe(review.preview[0].after), "integer 1 | text \xEF\xBB\xBFupdated");
    SnapshotService snapshots(folder.path(QStringLiteral("store")));
    EXPECT_TRUE(stager.commitNow(review.id, snapshots));
    const auto connection = SQLiteConnection::open(database, {});
    // Comparing hex digits checks the stored bytes themselves, so the result does not depend on
    // how the leading character is treated when text is read back.
    SQLiteStatement statement = connection->prepare(QByteArrayLiteral("SELECT hex(name) FROM t ORDER BY id"));
    QStringList names;
    while (statement.step())
        names.append(statement.value(0).textValue());
    EXPECT_EQ(names, (QStringList{"EFBBBF75706461746564", "EFBBBF"}));
}

TEST_F(Reconcile, RecordLimit) {
    makeDatabase("CREATE TABLE t(id INTEGER PRIMARY KEY);");
    QByteArray bytes = "id\n";
    // Reserved once for the whole text: ids of up to six digits with their line breaks come to
    // just under 589,000 bytes.
    bytes.reserve(800000);
    for (int row = 1; row <= ReviewedChanges::csvRowLimit; ++row)
        bytes += QByteArray::number(row) + '\n';
    // Exactly the limit is still accepted. The table is empty and the mode only updates, so each
    // record is scanned and counted as unchanged.
    const ChangeReview review = reconcile("t", bytes, {integer("id")}, CSVReconcileMode::updateOnly);
    EXPECT_EQ(review.scanned, ReviewedChanges::csvRowLimit);
    EXPECT_EQ(review.unchanged, ReviewedChanges::csvRowLimit);

    // One record more than the limit refuses the entire file instead of cutting it short, and the
    // message names the first row beyond it.
    bytes += "100001\n";
    EXPECT_EQ(refusal("t", bytes, {integer("id")}, CSVReconcileMode::updateOnly),
              "CSV row 100001: field count mismatch or 100,000-row limit exceeded.");
}

} // namespace
} // namespace orvik
