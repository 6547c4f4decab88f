/*
 * Checks how reviewed changes are encoded, compared, refused and staged before they reach a
 * database. The plain tests need no stager: they round-trip payloads and call the table
 * comparison, validation and word scan directly. The fixture tests run the longer path: a script
 * builds a database, the clean-up reads its schema and has the stager prepare a plan in a staging
 * folder, and the returned review carries counts, a preview and the id a commit needs. The plan
 * stays with the stager between calls, so it is discarded or committed through that same stager.
 */
#include "OrvikCore/Database/ReviewedTable.h"
#include "OrvikCore/Transfer/ReviewedPlan.h"

#include "OrvikCore/Transfer/ReviewedTestSupport.h"

#include "OrvikCore/Foundation/FileSafety.h"

#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvik {
namespace {

using test::ReviewedFixture;
using test::refusal;

// The same storage class and payload, reals compared by their bits (so -0.0 differs from 0.0).
bool sameBits(const SQLiteValue& a, const SQLiteValue& b) {
    // equal() compares reals as numbers, so it takes 0.0 and -0.0 as equal and NaN as different
    // from itself; a round trip has to be held to the exact 64 bits instead.
    if (a.kind() == SQLiteValue::Kind::Real && b.kind() == SQLiteValue::Kind::Real)
        return std::bit_cast<std::uint64_t>(a.realValue()) == std::bit_cast<std::uint64_t>(b.realValue());
    return ReviewedTable::equal(a, b);
}

TEST(StagedChangePayload, ValuesComeBackBitForBit) {
    // Values at the edges where a conversion would lose something. 2^53 + 1 = 9007199254740993 has
    // no exact double, so an integer that passed through one would come back changed. Arrays
    // holding a zero byte get an explicit length, as a C string would end there.
    const QList<SQLiteValue> values{
        SQLiteValue::integer(std::numeric_limits<std::int64_t>::min()),
        SQLiteValue::integer(std::numeric_limits<std::int64_t>::max()),
        SQLiteValue::integer((std::int64_t(1) << 53) + 1),
        SQLiteValue::real(0.1),
        SQLiteValue::real(-0.0),
        SQLiteValue::real(std::numeric_limits<double>::denorm_min()),
        SQLiteValue::real(1e308),
        SQLiteValue::blob(QByteArray()),
        SQLiteValue::blob(QByteArray("\x00\xff", 2)),
        SQLiteValue::text(QByteArray("a\0b", 3)),
        SQLiteValue::text(QByteArray("\xc3\xa9")),
        SQLiteValue::text(QByteArray("\xff")), // not UTF-8: still its bytes
        SQLiteValue::text(QByteArray("\xEF\xBB\xBF" "updated")), // a leading U+FEFF stays
        SQLiteValue::text(QByteArray("\xEF\xBB\xBF")),
        SQLiteValue::null(),
        SQLiteValue::largeBlob(70000),
    };
    // An update carries the old row in before; without one, the payload must come back with before
    // unset, not as an empty list.
    for (const bool update : {true, false}) {
        StagedChange change;
        if (update)
            change.before = values;
        change.after = values;
        change.columns = QStringList{QStringLiteral("x\"y"), QStringLiteral("é")};
        const StagedChange back = StagedChange::fromPayload(change.toPayload());
        ASSERT_EQ(back.before.has_value(), update);
        EXPECT_EQ(back.columns, change.columns);
        ASSERT_EQ(back.after.size(), values.size());
        for (qsizetype index = 0; index < values.size(); ++index) {
            const SQLiteValue& value = values.at(index);
            if (value.isDeferred())
                EXPECT_TRUE(back.after.at(index).kind() == value.kind() &&
                            back.after.at(index).byteCount() == value.byteCount());
            else
                EXPECT_TRUE(sameBits(back.after.at(index), value)) << index;
            if (update && !value.isDeferred())
                EXPECT_TRUE(sameBits(back.before->at(index), value)) << index;
        }
    }
    EXPECT_FALSE(StagedChange::fromPayload(StagedChange().toPayload()).before);

    // Bytes that are no whole payload: cut anywhere, with bytes after its end, or with a layout
    // or storage class that does not exist.
    StagedChange change;
    change.before = QList<SQLiteValue>{SQLiteValue::integer(1), SQLiteValue::text("ab")};
    change.after = QList<SQLiteValue>{SQLiteValue::integer(1), SQLiteValue::blob("c")};
    change.columns = QStringList{QStringLiteral("v")};
    const QByteArray payload = change.toPayload();
    QList<QByteArray> bad{payload + '\0', QByteArray(1, '\x7f') + payload.mid(1)};
    // The cuts run from 0 bytes to one short of the whole, so the empty payload must be refused
    // too, and the intact one never enters the list.
    for (qsizetype size = 0; size < payload.size(); ++size)
        bad.append(payload.left(size));
    QByteArray unknownClass = payload;
    // The index depends on what toPayload() writes ahead of the first value; a change to that part
    // must move it, or this case would damage some other byte.
    unknownClass[5] = '\x09'; // the first value's storage class
    bad.append(unknownClass);
    for (const QByteArray& bytes : bad)
        EXPECT_THROW(StagedChange::fromPayload(bytes), DatabaseError) << bytes.toHex().toStdString();
}

// Equality goes by storage class and content, with no conversion: no Unicode normalisation (e plus
// a combining accent is not the single é), no case folding, no number read from text. Reals follow
// IEEE rules, and large values match on class and size.
TEST(ReviewedTableEqual, ExactValues) {
    struct Case {
        SQLiteValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {SQLiteValue::text(QByteArray("e\xcc\x81")), SQLiteValue::text(QByteArray("\xc3\xa9")), false},
        {SQLiteValue::integer(1), SQLiteValue::real(1.0), false},
        {SQLiteValue::null(), SQLiteValue::null(), true},
        {SQLiteValue::text("5"), SQLiteValue::integer(5), false},
        {SQLiteValue::text("a"), SQLiteValue::blob("a"), false},
        {SQLiteValue::text("abc"), SQLiteValue::text("ABC"), false},
        {SQLiteValue::real(0.0), SQLiteValue::real(-0.0), true},
        {SQLiteValue::real(std::nan("")), SQLiteValue::real(std::nan("")), false},
        {SQLiteValue::real(0.1), SQLiteValue::real(0.1), true},
        {SQLiteValue::blob(QByteArray()), SQLiteValue::blob(QByteArray()), true},
        {SQLiteValue::largeText(5), SQLiteValue::largeText(5), true},
        {SQLiteValue::largeText(5), SQLiteValue::largeText(6), false},
        {SQLiteValue::largeText(5), SQLiteValue::largeBlob(5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReviewedTable::equal(c.a, c.b), c.equal) << c.a.display().toStdString();
}

TEST(ReviewedTableValidate, RefusalsAndAcceptances) {
    // The count includes id: columns(64) makes id and c1 to c63, which is still accepted, and
    // columns(65) is the first width refused.
    const auto columns = [](int count) {
        QByteArray sql = "CREATE TABLE t(id INTEGER PRIMARY KEY";
        for (int index = 1; index < count; ++index)
            sql += ", c" + QByteArray::number(index);
        return sql + ");";
    };
    // Both arrays need names that outlive the cases, which keep only the pointer from constData().
    const QByteArray wide64 = columns(64);
    const QByteArray wide65 = columns(65);
    struct Case {
        const char* script;
        const char* sentence; // "" when accepted
    };
    // Refusals reach beyond t itself: a trigger on another table counts, and so does a foreign key
    // pointing at t from elsewhere, even written as T. The word replace is refused as a function
    // as well as in a conflict clause, while a column called replaced passes.
    const Case cases[] = {
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE o(x); "
         "CREATE TRIGGER g AFTER INSERT ON o BEGIN SELECT 1; END;",
         ReviewedTable::triggersRefusal},
        {"CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE t(id INTEGER PRIMARY KEY, p REFERENCES p(id));",
         ReviewedTable::foreignKeysRefusal},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE c(x REFERENCES T(id));",
         ReviewedTable::foreignKeysRefusal},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE on conflict Replace);", ReviewedTable::replaceRefusal},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v CHECK (replace(v, 'a', 'b') <> ''));",
         ReviewedTable::replaceRefusal},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, replaced TEXT);", ""},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v, g AS (v + 1) STORED);", ReviewedTable::generatedRefusal},
        {"CREATE TABLE t(id INTEGER PRIMARY KEY, v, g AS (v + 1) VIRTUAL);", ReviewedTable::generatedRefusal},
        {wide64.constData(), ""},
        {wide65.constData(), ReviewedTable::columnsRefusal},
    };
    int number = 0;
    for (const Case& c : cases) {
        test::TemporaryDatabases folder;
        const QString path = folder.create(QStringLiteral("v%1.sqlite").arg(++number), c.script);
        const auto connection = SQLiteConnection::open(path, {});
        EXPECT_EQ(refusal([&] { ReviewedTable::validate(*connection, QStringLiteral("t")); }),
                  c.sentence)
            << c.script;
    }
}

// The scan looks at the words of the SQL, not their meaning: an ordinary call of replace() matches
// too, so a table can be refused without having a conflict clause. A longer word that merely
// begins with those letters does not match.
TEST(ReviewedTableReplace, WholeWordInAnyCase) {
    EXPECT_TRUE(ReviewedTable::hasReplaceClause(QStringLiteral("CREATE TABLE t(a ON CONFLICT REPLACE)")));
    EXPECT_TRUE(ReviewedTable::hasReplaceClause(QStringLiteral("create table t(a check(rEplAce(a,'x','y')))")));
    EXPECT_FALSE(ReviewedTable::hasReplaceClause(QStringLiteral("CREATE TABLE t(replaced, replacement_x)")));
}

// Adds nothing to the fixture but the suite name. GoogleTest builds a new object for each test, so
// each starts with its own folder, stager and policy.
class ReviewedStaging : public ReviewedFixture {};

TEST_F(ReviewedStaging, PreviewKeepsTheFirstTwentyAndCountsAll) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
         "INSERT INTO t SELECT i, ' x' FROM n;");
    const ChangeReview review = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    EXPECT_EQ(review.updated, 30);
    EXPECT_EQ(review.changed(), 30);
    ASSERT_EQ(review.preview.size(), 20);
    for (int index = 0; index < 20; ++index) {
        const ChangePreview& preview = review.preview.at(index);
        // The preview's id is its position from 0, not the row's key: the first preview has id 0
        // and shows the row whose id column is 1.
        EXPECT_EQ(preview.id, index);
        EXPECT_EQ(preview.afterColumns, (QStringList{QStringLiteral("id"), QStringLiteral("note")}));
        EXPECT_EQ(preview.before->at(0), SQLiteValue::integer(index + 1));
        EXPECT_EQ(preview.after->at(1), SQLiteValue::text("x"));
    }
    EXPECT_EQ(review.table, QStringLiteral("t"));
    EXPECT_EQ(stagingFolders().size(), 1);
    stager.discardNow();
    EXPECT_FALSE(stager.hasPlan());
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(ReviewedStaging, ChangeLimitFailsThePreparationAsAWhole) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
         "INSERT INTO t SELECT i, ' x' FROM n;");
    // The limit is inclusive: six changes pass at 6 and fail at 5. Nothing is committed in
    // between, so the second run meets the same six untrimmed rows.
    stager.setLimitsForTesting({.changes = 6});
    EXPECT_EQ(cleanup(QStringLiteral("t"), QStringLiteral("note")).updated, 6);
    stager.setLimitsForTesting({.changes = 5});
    EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note")); }),
              "Guided changes support up to 100,000 changed rows per operation.");
    // The failure also dropped the earlier plan and every staging folder.
    EXPECT_FALSE(stager.hasPlan());
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(ReviewedStaging, RowOverOneMebibyteIsRefused) {
    // 16 cells of 64 KiB each fit the cell limit; together with their cleaned copies they exceed 1 MiB.
    QByteArray script = "CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT";
    // The clean-up touches note alone, but the whole row counts: these columns hold 16 × 65,536 =
    // 1,048,576 bytes, already 1 MiB before id and note are added.
    for (int index = 0; index < 16; ++index)
        script += ", b" + QByteArray::number(index);
    script += "); INSERT INTO t VALUES (1, ' x'";
    for (int index = 0; index < 16; ++index)
        script += ", zeroblob(65536)";
    script += ");";
    make(script.constData());
    EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note")); }), "A reviewed row exceeds 1 MiB.");
}

TEST_F(ReviewedStaging, SweepRemovesAbandonedPlanFolders) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, ' a');");
    const ChangeReview live = cleanup(QStringLiteral("t"), QStringLiteral("note"));
    ASSERT_EQ(stagingFolders().size(), 1);
    const QString temporary = folder.folder() + QStringLiteral("/orvik");
    const auto planFolder = [&] {
        const QString path = temporary + QStringLiteral("/orvik-review-") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        makePrivateFolder(path, false);
        FileDescriptor plan(createPrivateFile(path + QStringLiteral("/plan.sqlite")));
        writeAll(plan.get(), QByteArray(1 << 20, 'p'), path);
        return path;
    };
    // The plan of another window in another process, which is then killed.
    const QString killed = planFolder();
    QProcess holder;
    // flock(1) holds the lock itself (-o: not its command), so killing it ends the hold.
    holder.start(QStringLiteral("flock"), {QStringLiteral("-o"), QStringLiteral("-x"), killed + QStringLiteral("/lock"),
                                           QStringLiteral("sh"), QStringLiteral("-c"),
                                           QStringLiteral("echo locked; read line")});
    // flock starts its command only once it has the lock, so the printed word proves the hold;
    // read then waits on the open pipe and keeps it.
    ASSERT_TRUE(holder.waitForReadyRead(60000));
    ASSERT_TRUE(holder.readAllStandardOutput().startsWith("locked"));
    // A plan folder of an older version, which kept no lock, untouched for an hour.
    const QString unlocked = planFolder();
    // Set after the plan file is made, since creating a file in a folder renews the folder's
    // modification time.
    const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(unlocked).constData(), hourAgo, 0), 0);

    ReviewedChanges::sweepAbandonedPlans(temporary);
    EXPECT_TRUE(QFileInfo::exists(killed + QStringLiteral("/plan.sqlite")));
    EXPECT_FALSE(QFileInfo::exists(unlocked));

    // The kernel frees the lock when the process ends, so the test waits for that before sweeping
    // again. This folder was not aged, so the free lock is what lets it be removed.
    holder.kill();
    holder.waitForFinished();
    ReviewedChanges::sweepAbandonedPlans(temporary);
    EXPECT_FALSE(QFileInfo::exists(killed));
    // This window's plan is in use: it stays, and commits.
    EXPECT_EQ(stagingFolders().size(), 1);
    EXPECT_TRUE(stager.commitNow(live.id, *snapshots));
    EXPECT_EQ(rows("SELECT note FROM t"), QStringList{QStringLiteral("a")});
}

TEST_F(ReviewedStaging, BeginRefusals) {
    make("CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, ' a');");
    TableSchema stale = schema(QStringLiteral("t"));
    test::runScript(test::openWritable(database), "ALTER TABLE t ADD COLUMN extra;");
    // cleanupNow() is called directly because the fixture's cleanup() reads the schema afresh and
    // could not pass an old one.
    EXPECT_EQ(refusal([&] {
                  stager.cleanupNow(database, stale, {}, std::nullopt, QStringLiteral("note"),
                                    CleanupOperation::trim, {}, {}, policy);
              }),
              "Schema changed. Refresh before preparing changes.");

    TableSchema reordered = schema(QStringLiteral("t"));
    // Columns 1 and 2 are note and extra, the latter there only since the ALTER above. The same
    // columns in another order still count as a changed schema.
    std::swap(reordered.columns[1], reordered.columns[2]);
    EXPECT_EQ(refusal([&] {
                  stager.cleanupNow(database, reordered, {}, std::nullopt, QStringLiteral("note"),
                                    CleanupOperation::trim, {}, {}, policy);
              }),
              "Schema changed. Refresh before preparing changes.");

    // cleanup() passes this same policy and a freshly read schema, so the lock is the only reason
    // left to refuse.
    policy->update(false);
    EXPECT_EQ(refusal([&] { cleanup(QStringLiteral("t"), QStringLiteral("note")); }), "Unlock Orvik to make changes.");
    EXPECT_TRUE(stagingFolders().isEmpty());
}

} // namespace
} // namespace orvik
