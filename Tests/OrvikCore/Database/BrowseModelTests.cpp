/*
 * Pins down the small value types behind table browsing: the titles of the filter operators, which
 * tables can be edited, how much memory a row is counted for, and when two filters are equal. The
 * tests build the values directly and need no database.
 */
#include "OrvikCore/Database/BrowseModel.h"

#include <gtest/gtest.h>

using namespace orvik;
using namespace Qt::StringLiterals;

TEST(BrowseModel, FilterOperatorTitlesRoundTripInMenuOrder) {
    const QStringList titles{u"Equals"_s,    u"Not Equal"_s,    u"Contains"_s,  u"Starts With"_s,
                             u"Ends With"_s, u"Greater Than"_s, u"Less Than"_s, u"Between"_s,
                             u"Is NULL"_s,   u"Is Not NULL"_s};
    // Asserted first, since the loop indexes titles by the operators' positions and would run past
    // the end if there were more operators than titles.
    ASSERT_EQ(filterOperatorAllCases.size(), std::size_t(titles.size()));
    for (std::size_t i = 0; i < filterOperatorAllCases.size(); ++i) {
        const FilterOperator operation = filterOperatorAllCases[i];
        EXPECT_EQ(rawValue(operation), titles[qsizetype(i)]);
        EXPECT_EQ(filterOperatorFromRawValue(titles[qsizetype(i)]), operation);
    }
    EXPECT_EQ(filterOperatorAllCases.front(), FilterOperator::equals);
    EXPECT_EQ(filterOperatorAllCases.back(), FilterOperator::notNull);
}

TEST(BrowseModel, FilterOperatorRejectsOtherTitles) {
    // Matching is exact: a change of case, a leading space, an identifier-like spelling and a null
    // string each give no operator.
    for (const QString& raw : {u"equals"_s, u"Starts with"_s, u" Equals"_s, u"isNull"_s, QString()})
        EXPECT_FALSE(filterOperatorFromRawValue(raw).has_value()) << raw.toStdString();
}

TEST(BrowseModel, OnlyTablesWithIdentityAreEditable) {
    struct Case {
        const char16_t* kind;
        QStringList identity;
        bool editable;
    };
    // Both conditions are needed: a table without identity columns is refused, and so is a view
    // even when it has one.
    const Case cases[] = {
        {u"table", {u"rowid"_s}, true},
        {u"table", {u"a"_s, u"b"_s}, true},
        {u"table", {}, false},
        {u"view", {u"rowid"_s}, false},
        {u"view", {}, false},
    };
    for (const Case& c : cases) {
        TableSchema schema;
        schema.object = {u"t"_s, QString::fromUtf16(c.kind), QString()};
        schema.identity = c.identity;
        EXPECT_EQ(schema.editable(), c.editable) << QString::fromUtf16(c.kind).toStdString() << " "
                                                 << c.identity.join(u',').toStdString();
    }
}

TEST(BrowseModel, RowMemorySizeCountsValuesAndIdentity) {
    const DatabaseRow row{{SQLiteValue::integer(1), SQLiteValue::text("abc"), SQLiteValue::largeBlob(100000)},
                          {SQLiteValue::integer(1)}};
    // Each value counts 32 bytes, plus its bytes if it is text: 32 for the integer, 32 + 3 for
    // "abc", 32 for the large blob whatever its stated 100000 bytes, and 32 for the identity, 131
    // in all.
    EXPECT_EQ(row.memorySize(), 32 + 35 + 32 + 32);
    // Text counts its UTF-8 bytes, not its characters.
    const DatabaseRow utf8Row{{SQLiteValue::text(u"\u00E9")}, {}};
    // The one character takes two bytes in UTF-8, so 32 + 2; the empty identity adds nothing.
    EXPECT_EQ(utf8Row.memorySize(), 34);
}

TEST(BrowseModel, FiltersFromSameInputsAreDistinct) {
    const TableFilter a(u"name"_s, FilterOperator::between, SQLiteValue::integer(1), SQLiteValue::integer(9));
    const TableFilter b(u"name"_s, FilterOperator::between, SQLiteValue::integer(1), SQLiteValue::integer(9));
    // Each construction gets a new id and equality includes it, so a and b differ although their
    // inputs match. A copy keeps the id and stays equal until one of its other fields changes, as
    // the second bound does below.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    const TableFilter copy = a;
    EXPECT_EQ(copy, a);
    TableFilter changed = a;
    changed.second = SQLiteValue::integer(10);
    EXPECT_NE(changed, a);
}
