#include "OrvikCore/Transfer/ReviewedPlan.h"

#include "OrvikCore/Transfer/ReviewedTestSupport.h"

namespace orvik {
namespace {

using test::refusal;

class ReviewedCleanup : public test::ReviewedFixture {};

TEST_F(ReviewedCleanup, OperationsOverTheWholeTable) {
    struct Case {
        CleanupOperation operation;
        const char* find;
        const char* replacement;
        const char* values; // SQL value list of the note column
        const char* after;  // the notes after, quoted and joined with ","
        int updated;
    };
    const Case cases[] = {
        {CleanupOperation::trim, "", "", "('  a '), ('b'), (NULL), (5)", "'a','b',NULL,5", 1},
        {CleanupOperation::trim, "", "", "(char(9,10,11,12,13,133,160,12288,8232,8233) || 'a b' || ' ')", "'a b'", 1},
        {CleanupOperation::trim, "", "", "(x'20'), (3.5), (' ')", "X'20',3.5,''", 1},
        // Whitespace beyond ASCII at one end only, and a last letter beyond ASCII.
        {CleanupOperation::trim, "", "", "('a' || char(12288)), (char(160) || 'b'), ('c' || char(233)), ('d')",
         "'a','b','c\xC3\xA9','d'", 2},
        {CleanupOperation::replace, "a", "", "('banana'), ('BANANA'), ('Anna')", "'bnn','BANANA','Ann'", 2},
        {CleanupOperation::replace, "an", "an", "('banana')", "'banana'", 0},
        {CleanupOperation::replace, "é", "e", "('e' || char(769)), ('é')", "'e\u0301','e'", 1},
        {CleanupOperation::emptyToNull, "", "", "(''), (' '), (x''), (NULL)", "NULL,' ',X'',NULL", 1},
        // A leading U+FEFF is a character of the text like any other.
        {CleanupOperation::trim, "", "", "(char(65279) || 'abc '), ('  ' || char(65279))",
         "'\xEF\xBB\xBF" "abc','\xEF\xBB\xBF'", 2},
        {CleanupOperation::replace, "x", "y", "(char(65279) || 'x')", "'\xEF\xBB\xBFy'", 1},
    };
    for (const Case& c : cases) {
        make("DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, note);");
        test::runScript(test::openWritable(database), (QByteArray("INSERT INTO t(note) VALUES ") + c.values).constData());
        const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"), c.operation, std::nullopt,
                                            QString::fromUtf8(c.find), QString::fromUtf8(c.replacement));
        EXPECT_EQ(review.updated, c.updated) << c.values;
        EXPECT_EQ(review.scanned, review.updated + review.unchanged);
        EXPECT_EQ(review.inserted, 0);
        stager.commitNow(review.id, *snapshots);
        EXPECT_EQ(rows("SELECT quote(note) FROM t ORDER BY id").join(u','), QString::fromUtf8(c.after)) << c.values;
    }
}

// A find text that is not well-formed UTF-16 still matches the code units of a text.
TEST_F(ReviewedCleanup, ReplaceSearchesCodeUnits) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note); INSERT INTO t(note) VALUES ('a' || char(128512)), ('b');");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"), CleanupOperation::replace,
                                        std::nullopt, QString(QChar(0xD83D)), QStringLiteral("x"));
    EXPECT_EQ(review.updated, 1);
    EXPECT_EQ(review.unchanged, 1);
}

TEST_F(ReviewedCleanup, Refusals) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, ' a');"
         "CREATE TABLE big(id INTEGER PRIMARY KEY, note TEXT, other TEXT);"
         "INSERT INTO big VALUES (1, ' a', printf('%.*c', 65537, 'x'));");
    const QList<DatabaseRow> one = gridRows(QStringLiteral("t"), {0});
    struct Case {
        const char* table;
        const char* column;
        CleanupOperation operation;
        std::optional<qsizetype> selected; // copies of the first row
        const char* sentence;
    };
    const Case cases[] = {
        {"t", "id", CleanupOperation::trim, std::nullopt, "Choose a non-key column for cleanup."},
        {"t", "id", CleanupOperation::trim, 1, "Choose a non-key column for cleanup."},
        {"t", "missing", CleanupOperation::trim, std::nullopt, "Choose a non-key column for cleanup."},
        {"t", "note", CleanupOperation::replace, std::nullopt, "Enter text to find."},
        {"t", "note", CleanupOperation::trim, 0, "Select 1–10,000 rows, or use the filtered result."},
        {"t", "note", CleanupOperation::trim, 10001, "Select 1–10,000 rows, or use the filtered result."},
        {"big", "note", CleanupOperation::trim, std::nullopt, "Guided changes support cells up to 64 KiB."},
    };
    for (const Case& c : cases) {
        std::optional<QList<DatabaseRow>> selected;
        if (c.selected)
            selected = QList<DatabaseRow>(*c.selected, one.first());
        EXPECT_EQ(refusal([&] {
                      cleanup(QString::fromUtf8(c.table), QString::fromUtf8(c.column), c.operation, selected);
                  }),
                  c.sentence)
            << c.column << " " << c.selected.value_or(-1);
        EXPECT_FALSE(stager.hasPlan());
    }
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(ReviewedCleanup, SelectedRowsAreFoundByTheirIdentity) {
    // The key is TEXT COLLATE NOCASE and the row also holds a blob the grid keeps deferred.
    make("CREATE TABLE t(k TEXT COLLATE NOCASE PRIMARY KEY, data BLOB, note TEXT) WITHOUT ROWID;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO t SELECT 'k' || i, randomblob(100), ' n' FROM n;");
    QSet<std::int64_t> positions;
    for (std::int64_t position = 0; position < 10000; ++position)
        positions.insert(position);
    const QList<DatabaseRow> selected = gridRows(QStringLiteral("t"), positions);
    ASSERT_EQ(selected.size(), 10000);
    ASSERT_TRUE(selected.first().values.at(1).isDeferred());
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"), CleanupOperation::trim, selected);
    EXPECT_EQ(review.scanned, 10000);
    EXPECT_EQ(review.updated, 10000);

    struct Case {
        const char* change;
        const char* sentence;
    };
    const Case cases[] = {
        {"UPDATE t SET data = randomblob(101) WHERE k = 'k1'", "A selected row changed. Refresh and select again."},
        {"UPDATE t SET data = CAST(data AS TEXT) WHERE k = 'k1'",
         "A selected row changed. Refresh and select again."},
        {"UPDATE t SET data = CAST(printf('%.*c', 100, 'x') AS BLOB) WHERE k = 'k1'",
         "A selected row changed. Refresh and select again."},
        {"UPDATE t SET note = 'n' WHERE k = 'k1'", "A selected row changed. Refresh and select again."},
        {"DELETE FROM t WHERE k = 'k1'", "A selected row disappeared."},
    };
    for (const Case& c : cases) {
        make("DELETE FROM t; INSERT INTO t VALUES ('k1', zeroblob(100), ' n');");
        const QList<DatabaseRow> first = gridRows(QStringLiteral("t"), {0});
        test::runScript(test::openWritable(database), c.change);
        EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note"), CleanupOperation::trim, first); }),
                  c.sentence)
            << c.change;
        EXPECT_FALSE(stager.hasPlan());
    }
}

TEST_F(ReviewedCleanup, ScanLimit) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
         "INSERT INTO t SELECT i, 'x' FROM n;");
    stager.setLimitsForTesting({.scanned = 8});
    EXPECT_EQ(cleanup(QStringLiteral("t"), QStringLiteral("note")).scanned, 8);
    stager.setLimitsForTesting({.scanned = 7});
    EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note")); }),
              "Cleanup scope exceeds one million rows. Narrow the filter.");
    EXPECT_FALSE(stager.hasPlan());
}

TEST_F(ReviewedCleanup, OneMillionAndOneRowsAreRefused) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000001) "
         "INSERT INTO t SELECT i, NULL FROM n;");
    EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note")); }),
              "Cleanup scope exceeds one million rows. Narrow the filter.");
}

} // namespace
} // namespace orvik
