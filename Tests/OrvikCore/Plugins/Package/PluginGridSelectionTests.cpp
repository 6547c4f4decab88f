/*
 * Checks how a selection in the data grid becomes either one cell or a block of rows that a plugin
 * can receive. A selection holds the displayed column names, the selected positions among them,
 * and rows that may be absent; value, cell and block look the names up in the table schema. A
 * block leaves out what it cannot deliver and sets truncated, and it stays within a column limit
 * and a JSON size limit.
 */
#include "OrvikCore/Plugins/Package/PluginGridSelection.h"

#include <gtest/gtest.h>

#include <optional>

using namespace orvik;

namespace {

class PluginGridSelectionTest : public ::testing::Test {
protected:
    // Schema order is id, then name, while the grid below shows name first. Position 0 therefore
    // means name, which is the second value of a row; code that used the position directly as an
    // index into the row would return the id.
    PluginGridSelectionTest() {
        schema.object = DatabaseObject{"people", "table", "CREATE TABLE people(...)"};
        schema.columns = {DatabaseColumn{"id", "INTEGER", false, 1, std::nullopt, false},
                          DatabaseColumn{"name", "TEXT", false, 0, std::nullopt, false}};
        schema.identity = {"id"};
    }

    // The second list holds the identity values, matching schema.identity, and travels apart from
    // the displayed values.
    static DatabaseRow person(std::int64_t id, SQLiteValue name) {
        return DatabaseRow{{SQLiteValue::integer(id), std::move(name)}, {SQLiteValue::integer(id)}};
    }

    // The grid shows name first, then id, then a column that is no longer in the schema.
    static PluginGridSelection selection(QList<int> positions, QList<std::optional<DatabaseRow>> rows) {
        return PluginGridSelection{{"name", "id", "gone"}, std::move(positions), std::move(rows)};
    }

    static PluginSQLValue text(const QString& value) { return PluginSQLValue{"text", value.toUtf8()}; }
    static PluginSQLValue integer(const char* value) { return PluginSQLValue{"integer", QByteArray(value)}; }

    TableSchema schema;
    const DatabaseRow ann = person(7, SQLiteValue::text("Ann"));
    const DatabaseRow bob = person(8, SQLiteValue::text("Bob"));
};

} // namespace

// Position 2 exists in the grid but its column has left the schema, while position 3 lies past the
// three displayed columns; both give no value. An absent row does the same.
TEST_F(PluginGridSelectionTest, SingleCellOnlyForOneHeldCellOfTheSchema) {
    const struct {
        const char* label;
        PluginGridSelection selection;
        std::optional<SQLiteValue> value;
    } cases[] = {
        {"one cell", selection({0}, {ann}), SQLiteValue::text("Ann")},
        {"by display position", selection({1}, {ann}), SQLiteValue::integer(7)},
        {"two columns", selection({0, 1}, {ann}), std::nullopt},
        {"two rows", selection({0}, {ann, bob}), std::nullopt},
        {"row not held", selection({0}, {std::nullopt}), std::nullopt},
        {"column not in the schema", selection({2}, {ann}), std::nullopt},
        {"position past the columns", selection({3}, {ann}), std::nullopt},
        {"no row", selection({0}, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.selection.value(schema), c.value) << c.label;
        // Where there is no value there must be no cell either, so the two calls cannot disagree
        // about what counts as a single cell.
        if (!c.value)
            EXPECT_FALSE(c.selection.cell(schema)) << c.label;
    }
    const std::optional<PluginCellSelection> cell = selection({0}, {ann}).cell(schema);
    ASSERT_TRUE(cell);
    // The cell names the table, the column, and the identity column with its value 7, which
    // together locate the row, followed by the cell's text.
    EXPECT_EQ(*cell, (PluginCellSelection{"people", "name", {"id"}, {integer("7")}, "Ann"}));
}

TEST_F(PluginGridSelectionTest, BlockSkipsWhatCannotBeHandedOverAndSaysSo) {
    // No block at all is returned when there are no rows or no selected position falls within the
    // columns. If only the rows turn out to be unusable, the block exists but is empty and marked
    // truncated, as further down.
    EXPECT_FALSE(selection({0, 1}, {}).block(schema)) << "no row";
    EXPECT_FALSE(selection({5}, {ann}).block(schema)) << "no column shown";

    std::optional<PluginQueryResult> block = selection({0, 1}, {ann, bob}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, (PluginQueryResult{{"name", "id"}, {{text("Ann"), integer("7")}, {text("Bob"), integer("8")}},
                                         false}));

    // A row not held and a value not handed over are skipped; the rows after them still come.
    const DatabaseRow large = person(9, SQLiteValue::largeText(70'000));
    block = selection({0, 1}, {ann, std::nullopt, large, bob}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->rows, (QList<QList<PluginSQLValue>>{{text("Ann"), integer("7")}, {text("Bob"), integer("8")}}));
    EXPECT_TRUE(block->truncated);

    // A column no longer in the schema makes every row unusable.
    block = selection({0, 2}, {ann}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->rows.isEmpty());
    EXPECT_TRUE(block->truncated);

    // A selected position past the columns is left out.
    block = selection({1, 4}, {ann}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->columns, QStringList{"id"});
    EXPECT_TRUE(block->truncated);
}

TEST_F(PluginGridSelectionTest, BlockKeepsToTheColumnLimit) {
    PluginGridSelection wide;
    // The loop includes the limit itself, so it selects one column too many. Names alternate
    // between the two schema columns because an unknown name would make the row unusable; repeated
    // names are kept as separate columns.
    for (int position = 0; position <= PluginGridSelection::columnLimit; ++position) {
        wide.columns.append(position % 2 ? "id" : "name");
        wide.positions.append(position);
    }
    wide.rows = {ann};
    const std::optional<PluginQueryResult> block = wide.block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->columns.size(), PluginGridSelection::columnLimit);
    EXPECT_EQ(block->rows.size(), 1);
    EXPECT_TRUE(block->truncated);
}

TEST_F(PluginGridSelectionTest, BlockKeepsToTheJsonLimitToTheByte) {
    // The JSON of the block with an empty second name, so the name's length decides its size.
    const PluginQueryResult probe{{"name"}, {{text("Ann")}, {text("")}}, false};
    // Each letter b adds exactly one byte to the JSON, since it needs no escaping, so a name of
    // fill letters brings the block exactly to the limit.
    const qsizetype fill = PluginGridSelection::jsonByteLimit - probe.toJson().size();

    const DatabaseRow atLimit = person(8, SQLiteValue::text(QByteArray(fill, 'b')));
    std::optional<PluginQueryResult> block = selection({0}, {ann, atLimit}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->rows.size(), 2);
    EXPECT_FALSE(block->truncated);
    EXPECT_EQ(block->toJson().size(), PluginGridSelection::jsonByteLimit);

    const DatabaseRow overLimit = person(8, SQLiteValue::text(QByteArray(fill + 1, 'b')));
    // The row that is one byte over ends the block. Bob would still fit but is not added, unlike
    // after a row that is absent or holds a large text, where later rows still come.
    block = selection({0}, {ann, overLimit, bob}).block(schema);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->rows, (QList<QList<PluginSQLValue>>{{text("Ann")}}));
    EXPECT_TRUE(block->truncated);
}
