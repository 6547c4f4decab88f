/*
 * Turns pasted text into planned cell changes for a small five-column table and checks the
 * outcome. PastePlan::read takes the text, the schema, an anchor row and the columns from the
 * anchor rightwards, and yields either a refusal sentence or a plan. The plan names the row
 * positions it touches; the caller passes the rows for those positions to changes(), which pairs
 * them in order with the parsed fields. Refusals are covered first, then text without a record,
 * then accepted plans followed cell by cell.
 */
#include "OrvikCore/Database/PastePlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace orvik;

namespace {

// items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, total GENERATED, note TEXT)
TableSchema itemsSchema() {
    TableSchema schema;
    schema.object = DatabaseObject{"items", "table", "CREATE TABLE items(...)"};
    // Only total has its last flag set, which makes it the generated column that a paste must not
    // reach.
    schema.columns = {DatabaseColumn{"id", "INTEGER", false, 1, std::nullopt, false},
                      DatabaseColumn{"name", "TEXT", false, 0, std::nullopt, false},
                      DatabaseColumn{"qty", "INTEGER", false, 0, std::nullopt, false},
                      DatabaseColumn{"total", "INTEGER", false, 0, std::nullopt, true},
                      DatabaseColumn{"note", "TEXT", false, 0, std::nullopt, false}};
    schema.identity = {"id"};
    return schema;
}

DatabaseRow item(std::int64_t id) {
    // Values follow the schema's column order; the second list is the identity, matching
    // schema.identity, so rows can be told apart by id.
    return DatabaseRow{{SQLiteValue::integer(id), SQLiteValue::text("old"), SQLiteValue::integer(0),
                        SQLiteValue::integer(0), SQLiteValue::null()},
                       {SQLiteValue::integer(id)}};
}

// The text ends in a line break, so the accepted 10,000-row case also shows that a final break
// does not count as one more record.
QString lines(int count) { return QStringLiteral("1\n").repeated(count); }

// The visible columns when the anchor cell is in name; id lies to its left and is left out, so a
// record may hold at most four fields.
const QStringList fromName = {"name", "qty", "total", "note"};

std::string sentence(const std::optional<QString>& refusal) {
    return refusal ? refusal->toStdString() : std::string("(none)");
}

} // namespace

TEST(PastePlanTest, RefusesAWholePasteWithItsSentence) {
    const char* const tooLarge = "Paste is limited to 32 MB. Import CSV for larger data.";
    const char* const tooManyRows = "Paste at most 10,000 rows at a time. Import CSV for larger data.";
    const char* const newRow = "Insert the new row before pasting multiple cells into it.";
    const char* const beyond = "The paste extends beyond the table columns.";
    const char* const generated = "Generated columns cannot be changed. No cells were pasted.";
    // Several cases break two rules at once to fix which refusal wins: 10,001 rows at anchor -1
    // report the row limit, and three fields into one column at -1 report the new row. An anchor
    // row of -1 means the row not yet inserted.
    const struct {
        const char* label;
        QString text;
        int anchorRow;
        QStringList columns;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        // Two UTF-8 bytes per character: within the limit in characters, one byte over it in UTF-8.
        {"over 32 MB in UTF-8", QString(PastePlan::byteLimit / 2 + 1, u'\u00e9'), 0, fromName, tooLarge},
        {"unterminated quote", "a\t\"open", 0, fromName, "The CSV contains an unterminated quoted field."},
        {"10,000 rows", lines(10'000), 0, fromName, nullptr},
        {"10,001 rows", lines(10'001), 0, fromName, tooManyRows},
        {"row count before the new row", lines(10'001), -1, fromName, tooManyRows},
        {"into the new row", "x", -1, fromName, newRow},
        {"new row before the columns", "x\ty\tz", -1, {"note"}, newRow},
        {"beyond the last column", "x\ty\tz", 3, {"note"}, beyond},
        {"one wide record among narrow ones", "a\nb\tc\nd", 0, {"note"}, beyond},
        {"names not in the schema are no columns", "a\tb", 0, {"note", "gone"}, beyond},
        {"onto a generated column", "x\t1\t2", 0, fromName, generated},
        {"generated column reached by a later record", "x\nx\t1\t2", 0, fromName, generated},
        {"stops before the generated column", "x\t1\ny", 0, fromName, nullptr},
        {"generated column left of the anchor", "x", 0, {"note"}, nullptr},
    };
    const TableSchema schema = itemsSchema();
    for (const auto& c : cases) {
        const PastePlan plan = PastePlan::read(c.text, schema, c.anchorRow, c.columns);
        EXPECT_EQ(sentence(plan.refusal()), c.refusal ? std::string(c.refusal) : std::string("(none)")) << c.label;
        // A refused plan must also be empty, so a caller that applies it anyway changes no cell,
        // even when it supplies a row.
        if (c.refusal) {
            EXPECT_TRUE(plan.isEmpty()) << c.label;
            EXPECT_TRUE(plan.rowPositions().isEmpty()) << c.label;
            EXPECT_TRUE(plan.changes({item(1)}).isEmpty()) << c.label;
        }
    }
}

TEST(PastePlanTest, TextWithoutARecordPastesNothing) {
    // Anchor -1 refuses a single "x" in the table above, but without a record there is nothing to
    // refuse.
    const PastePlan plan = PastePlan::read(u"", itemsSchema(), -1, fromName);
    EXPECT_FALSE(plan.refusal());
    EXPECT_TRUE(plan.isEmpty());
    EXPECT_TRUE(plan.rowPositions().isEmpty());
}

TEST(PastePlanTest, RecordsGoDownTheRowsAndFieldsAcrossTheColumnsFromTheAnchor) {
    // The third record starts with a tab, so its first field is empty. Starting at row 4, the
    // three records need positions 4, 5 and 6.
    const PastePlan plan = PastePlan::read(u"x\t7\ny\tmany\n\t2.5", itemsSchema(), 4, fromName);
    ASSERT_FALSE(plan.refusal()) << sentence(plan.refusal());
    EXPECT_EQ(plan.rowPositions(), QSet<int>({4, 5, 6}));

    // The ids 14 to 16 differ from the positions on purpose: rows match records by their order in
    // the list. In qty, 7 becomes an integer and 2.5 a real, while "many" stays text; the empty
    // name becomes empty text, not null.
    const QList<DatabaseRow> rows = {item(14), item(15), item(16)};
    const QList<CellChange> expected = {
        {rows[0], "name", SQLiteValue::text("x"), std::nullopt},
        {rows[0], "qty", SQLiteValue::integer(7), std::nullopt},
        {rows[1], "name", SQLiteValue::text("y"), std::nullopt},
        {rows[1], "qty", SQLiteValue::text("many"), std::nullopt},
        {rows[2], "name", SQLiteValue::text(""), std::nullopt},
        {rows[2], "qty", SQLiteValue::real(2.5), std::nullopt},
    };
    EXPECT_EQ(plan.changes(rows), expected);
    // Records without a row are left out.
    EXPECT_EQ(plan.changes(rows.first(1)), expected.first(2));
}

TEST(PastePlanTest, FieldsFollowTheColumnsInTheOrderShown) {
    // The grid shows note before name, and a column that left the schema in between.
    const PastePlan plan = PastePlan::read(u"a\tb", itemsSchema(), 0, {"note", "gone", "name"});
    ASSERT_FALSE(plan.refusal()) << sentence(plan.refusal());
    // The absent column takes up no field, so b lands in name. The second row passed to changes()
    // has no record and gets no change.
    const DatabaseRow row = item(10);
    EXPECT_EQ(plan.changes({row, item(11)}),
              (QList<CellChange>{{row, "note", SQLiteValue::text("a"), std::nullopt},
                                 {row, "name", SQLiteValue::text("b"), std::nullopt}}));
}
