/*
 * Fixes the exact SQL and bound parameters that TableQueryBuilder::build gives for browsing a
 * table or view, then runs some of that SQL in SQLite. The golden tests describe a schema and a
 * BrowseRequest by hand, and expectBuilds compares the query with the expected text and
 * parameters, whose order must follow the question marks. Two tests cover requests that must be
 * refused with a DatabaseError. The last two create real database files, where matchingRowIDs
 * builds, binds and steps a filter query, so the text operators are also judged by the rows they
 * select.
 */
#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Database/TableQueryBuilder.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>
#include <vector>

using namespace orvik;
using namespace Qt::StringLiterals;

namespace {

SQLiteValue I(std::int64_t value) { return SQLiteValue::integer(value); }
// Reads up to the first NUL, since a bare pointer carries no length; operands holding U+0000 go
// through bytesText.
SQLiteValue T(const char* utf8) { return SQLiteValue::text(utf8); }
template <std::size_t N> SQLiteValue bytesText(const char (&bytes)[N]) {
    // The array size counts the literal's closing NUL, which is dropped: "a\0" has three elements
    // and gives two bytes.
    return SQLiteValue::text(QByteArray(bytes, N - 1));
}

TableSchema makeSchema(const QString& name, const QList<std::pair<QString, QString>>& columns,
                       const QStringList& identity, const QString& kind = u"table"_s) {
    TableSchema schema;
    schema.object = {name, kind, QString()};
    for (const auto& [columnName, type] : columns)
        schema.columns.append(DatabaseColumn{columnName, type, false, 0, std::nullopt, false});
    // Identity names are kept apart from the columns: rowid can address rows without being a
    // column, which is why the builder selects and orders by it but refuses it in a filter or a
    // sort.
    schema.identity = identity;
    return schema;
}

BrowseRequest makeRequest(QList<TableFilter> filters, QString search = {}, std::optional<TableSort> sort = {}) {
    BrowseRequest request;
    request.filters = std::move(filters);
    request.search = std::move(search);
    request.sort = std::move(sort);
    return request;
}

std::string describe(const QList<SQLiteValue>& values) {
    std::string out;
    for (const SQLiteValue& value : values)
        out += value.toJson().toStdString() + " ";
    return out;
}

// t(a INTEGER, b TEXT) addressed by the implicit row id.
const TableSchema& plainTable() {
    static const TableSchema schema =
        makeSchema(u"t"_s, {{u"a"_s, u"INTEGER"_s}, {u"b"_s, u"TEXT"_s}}, {u"rowid"_s});
    return schema;
}

// A WITHOUT ROWID table with a two-column primary key.
const TableSchema& pairTable() {
    static const TableSchema schema = [] {
        // The identity repeats two of the columns, so a query selects a and b twice: once as
        // cells, once as identity.
        TableSchema s = makeSchema(u"pairs"_s, {{u"a"_s, u"INTEGER"_s}, {u"b"_s, u"TEXT"_s}, {u"c"_s, u"REAL"_s}},
                                   {u"a"_s, u"b"_s});
        s.withoutRowID = true;
        return s;
    }();
    return schema;
}

const TableSchema& view() {
    // With no identity there is no default ORDER BY and no keyset to continue from, so later pages
    // of a view use OFFSET.
    static const TableSchema schema = makeSchema(u"v"_s, {{u"a"_s, {}}, {u"b"_s, {}}}, {}, u"view"_s);
    return schema;
}

void expectBuilds(const char* label, const TableSchema& schema, const BrowseRequest& request,
                  const std::optional<PageToken>& token, std::optional<qint64> limit, bool countOnly,
                  const QString& sql, const QList<SQLiteValue>& parameters) {
    SCOPED_TRACE(label);
    const BuiltQuery query = TableQueryBuilder::build(schema, request, token, limit, countOnly);
    EXPECT_EQ(query.sql.toStdString(), sql.toStdString());
    EXPECT_TRUE(query.parameters == parameters) << "got:      " << describe(query.parameters)
                                                << "\nexpected: " << describe(parameters);
    // Each question mark is a placeholder here, as no name or literal in these cases holds one.
    // This also catches a case whose expected text and expected list were written with the same
    // mismatch.
    EXPECT_EQ(query.sql.count(u'?'), query.parameters.size());
}

} // namespace

TEST(TableQueryBuilder, FilterOperatorsGoldenText) {
    struct Case {
        FilterOperator operation;
        const char16_t* column;
        SQLiteValue value;
        SQLiteValue second;
        const char16_t* condition;
        // Starts With and Ends With name the operand twice, once for its length and once for the
        // comparison, so it is bound twice. These operators and Contains bind text, the integer 12
        // becoming "12", while equals keeps 5 an integer. Ends With and an empty operand binds
        // nothing, as its condition is just IS NOT NULL.
        QList<SQLiteValue> parameters;
    };
    // `second` is set everywhere to show that only `between` uses it.
    const Case cases[] = {
        {FilterOperator::equals, u"a", I(5), I(9), uR"("a" = ?)", {I(5)}},
        {FilterOperator::equals, u"a", SQLiteValue::null(), I(9), uR"("a" = ?)", {SQLiteValue::null()}},
        {FilterOperator::notEqual, u"b", T("x"), I(9), uR"("b" <> ?)", {T("x")}},
        {FilterOperator::greater, u"a", SQLiteValue::real(1.5), I(9), uR"("a" > ?)", {SQLiteValue::real(1.5)}},
        {FilterOperator::less, u"a", I(-3), I(9), uR"("a" < ?)", {I(-3)}},
        // The text operators bind the operand's display text.
        {FilterOperator::contains, u"b", I(12), I(9), uR"(instr(CAST("b" AS TEXT), ?) > 0)", {T("12")}},
        {FilterOperator::starts, u"b", T("ab"), I(9), uR"(substr(CAST("b" AS TEXT), 1, length(?)) = ?)",
         {T("ab"), T("ab")}},
        // Ends With compares bytes, as the value may hold U+0000; an empty operand ends every value.
        {FilterOperator::ends, u"b", T("yz"), I(9),
         uR"(substr(CAST(CAST("b" AS TEXT) AS BLOB), -length(CAST(? AS BLOB))) = CAST(? AS BLOB))",
         {T("yz"), T("yz")}},
        {FilterOperator::ends, u"b", T(""), I(9), uR"("b" IS NOT NULL)", {}},
        // Starts With compares bytes for an operand holding U+0000.
        {FilterOperator::starts, u"b", bytesText("a\0"), I(9),
         uR"(substr(CAST(CAST("b" AS TEXT) AS BLOB), 1, length(CAST(? AS BLOB))) = CAST(? AS BLOB))",
         {bytesText("a\0"), bytesText("a\0")}},
        {FilterOperator::contains, u"b", bytesText("a\0"), I(9), uR"(instr(CAST("b" AS TEXT), ?) > 0)",
         {bytesText("a\0")}},
        {FilterOperator::ends, u"b", bytesText("\0b"), I(9),
         uR"(substr(CAST(CAST("b" AS TEXT) AS BLOB), -length(CAST(? AS BLOB))) = CAST(? AS BLOB))",
         {bytesText("\0b"), bytesText("\0b")}},
        {FilterOperator::between, u"a", I(1), T("9"), uR"("a" BETWEEN ? AND ?)", {I(1), T("9")}},
        {FilterOperator::isNull, u"a", I(1), I(9), uR"("a" IS NULL)", {}},
        {FilterOperator::notNull, u"b", I(1), I(9), uR"("b" IS NOT NULL)", {}},
    };
    for (const Case& c : cases) {
        const QString column = QString::fromUtf16(c.column);
        const BrowseRequest request = makeRequest({TableFilter(column, c.operation, c.value, c.second)});
        // The label points into a temporary byte array that lives until this whole call has
        // returned. With no sort requested, rows come in rowid order, and the identity follows the
        // columns in the select list.
        expectBuilds(rawValue(c.operation).toUtf8().constData(), plainTable(), request, std::nullopt, std::nullopt,
                     false,
                     uR"(SELECT "a","b","rowid" FROM "t" WHERE )"_s + QString::fromUtf16(c.condition) +
                         uR"( ORDER BY "rowid")"_s,
                     c.parameters);
    }
}

TEST(TableQueryBuilder, GoldenQueries) {
    // Search picks columns by declared type, whatever its letter case: varchar, Clob and native
    // character count as text, and so does a column with no type. INTEGER, BLOB and REAL are
    // passed over, so four of the seven columns are searched and the search text is bound four
    // times.
    const TableSchema searchTable =
        makeSchema(u"s"_s,
                   {{u"id"_s, u"INTEGER"_s},
                    {u"name"_s, u"varchar(20)"_s},
                    {u"note"_s, u"Clob"_s},
                    {u"data"_s, u"BLOB"_s},
                    {u"misc"_s, {}},
                    {u"score"_s, u"REAL"_s},
                    {u"label"_s, u"native character(70)"_s}},
                   {u"rowid"_s});
    // None of these types is searchable. A search must then find nothing, so the condition becomes
    // WHERE 0; leaving it out would show the whole table.
    const TableSchema numbers =
        makeSchema(u"n"_s, {{u"i"_s, u"INTEGER"_s}, {u"r"_s, u"REAL"_s}, {u"d"_s, u"BLOB"_s}}, {u"rowid"_s});
    // A quote inside a name is doubled within the quoted identifier, or it would end the name
    // early.
    const TableSchema quoted = makeSchema(u"my\"table"_s, {{u"we\"ird"_s, u"TEXT"_s}}, {u"rowid"_s});
    const TableSchema example =
        makeSchema(u"t"_s, {{u"id"_s, u"INTEGER"_s}, {u"name"_s, u"TEXT"_s}}, {u"id"_s});
    // Only b is searched in the plain table, as a is an INTEGER. Both sides are lowered, and
    // SQLite's built-in lower() folds ASCII letters only.
    const QString searchTerm = uR"(instr(lower(CAST("b" AS TEXT)), lower(?)) > 0)"_s;

    struct Case {
        const char* label;
        const TableSchema& schema;
        BrowseRequest request;
        // Identity values to continue after, then a row offset. The values are used when no sort
        // is asked for, their number matches the identity and none is a deferred large value: {7},
        // 500 then gives "rowid" > 7. Otherwise the offset takes over, as with a sort on b, where
        // the same token gives OFFSET 500; a comparison on rowid alone could not resume an order
        // led by b.
        std::optional<PageToken> token;
        // Held between 1 and 500: 0 and -5 ask for one row, 10000 for 500, and 499 stays. Without
        // a value the query has no LIMIT.
        std::optional<qint64> limit;
        // A count keeps the filters and the search but drops the select list, the sort and the
        // identity, which cannot change how many rows match.
        bool countOnly;
        QString sql;
        // The order follows the text: filter operands, search text, keyset values, limit, offset.
        // The long keyset case gives 1 and 9 for BETWEEN, q twice for Starts With, s for the
        // search, then 40 and 50; its offset twin leaves out 40 and ends with 50 and 120.
        QList<SQLiteValue> parameters;
    };
    const Case cases[] = {
        {"first page of a rowid table", plainTable(), {}, std::nullopt, 500, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ?)"_s, {I(500)}},
        {"search skips non-text columns, text unchanged", searchTable, makeRequest({}, u" Ab"_s), std::nullopt,
         std::nullopt, false,
         uR"(SELECT "id","name","note","data","misc","score","label","rowid" FROM "s" WHERE )"
         uR"((instr(lower(CAST("name" AS TEXT)), lower(?)) > 0 OR instr(lower(CAST("note" AS TEXT)), lower(?)) > 0 OR )"
         uR"(instr(lower(CAST("misc" AS TEXT)), lower(?)) > 0 OR instr(lower(CAST("label" AS TEXT)), lower(?)) > 0))"
         uR"( ORDER BY "rowid")"_s,
         {T(" Ab"), T(" Ab"), T(" Ab"), T(" Ab")}},
        {"search without searchable columns", numbers, makeRequest({}, u"x"_s), std::nullopt, 500, false,
         uR"(SELECT "i","r","d","rowid" FROM "n" WHERE 0 ORDER BY "rowid" LIMIT ?)"_s, {I(500)}},
        {"keyset, one identity column", plainTable(), {}, PageToken{{I(7)}, 500}, 500, false,
         uR"(SELECT "a","b","rowid" FROM "t" WHERE "rowid" > ? ORDER BY "rowid" LIMIT ?)"_s, {I(7), I(500)}},
        {"keyset, two identity columns", pairTable(), {}, PageToken{{I(3), T("k")}, 100}, 100, false,
         uR"(SELECT "a","b","c","a","b" FROM "pairs" WHERE ("a","b") > (?,?) ORDER BY "a","b" LIMIT ?)"_s,
         {I(3), T("k"), I(100)}},
        {"view, first page", view(), {}, std::nullopt, 500, false, uR"(SELECT "a","b" FROM "v" LIMIT ?)"_s, {I(500)}},
        {"view, later page", view(), {}, PageToken{{}, 1000}, 500, false,
         uR"(SELECT "a","b" FROM "v" LIMIT ? OFFSET ?)"_s, {I(500), I(1000)}},
        {"view, sorted", view(), makeRequest({}, {}, TableSort{u"a"_s, true}), std::nullopt, std::nullopt, false,
         uR"(SELECT "a","b" FROM "v" ORDER BY "a" ASC)"_s, {}},
        {"sorted table pages by offset", plainTable(), makeRequest({}, {}, TableSort{u"b"_s, false}),
         PageToken{{I(7)}, 500}, 500, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "b" DESC,"rowid" LIMIT ? OFFSET ?)"_s, {I(500), I(500)}},
        {"deferred text in token", plainTable(), {}, PageToken{{SQLiteValue::largeText(100000)}, 42}, 500, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ? OFFSET ?)"_s, {I(500), I(42)}},
        {"deferred blob in token", pairTable(), {}, PageToken{{I(1), SQLiteValue::largeBlob(5)}, 42}, 500, false,
         uR"(SELECT "a","b","c","a","b" FROM "pairs" ORDER BY "a","b" LIMIT ? OFFSET ?)"_s, {I(500), I(42)}},
        {"token with too few identity values", pairTable(), {}, PageToken{{I(3)}, 7}, 500, false,
         uR"(SELECT "a","b","c","a","b" FROM "pairs" ORDER BY "a","b" LIMIT ? OFFSET ?)"_s, {I(500), I(7)}},
        {"plain offset token", plainTable(), {}, PageToken{{}, 1500}, 20, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ? OFFSET ?)"_s, {I(20), I(1500)}},
        {"count only", plainTable(),
         makeRequest({TableFilter(u"a"_s, FilterOperator::equals, I(5))}, u"x"_s, TableSort{u"b"_s, true}),
         std::nullopt, std::nullopt, true, uR"(SELECT COUNT(*) FROM "t" WHERE "a" = ? AND ()"_s + searchTerm + u")"_s,
         {I(5), T("x")}},
        {"count only, view", view(), {}, std::nullopt, std::nullopt, true, uR"(SELECT COUNT(*) FROM "v")"_s, {}},
        {"limit 0 asks for one row", plainTable(), {}, std::nullopt, 0, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ?)"_s, {I(1)}},
        {"negative limit asks for one row", plainTable(), {}, std::nullopt, -5, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ?)"_s, {I(1)}},
        {"limit above a page", plainTable(), {}, std::nullopt, 10000, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ?)"_s, {I(500)}},
        {"limit just below a page", plainTable(), {}, std::nullopt, 499, false,
         uR"(SELECT "a","b","rowid" FROM "t" ORDER BY "rowid" LIMIT ?)"_s, {I(499)}},
        {"double quotes in names", quoted,
         makeRequest({TableFilter(u"we\"ird"_s, FilterOperator::notNull, {})}, {}, TableSort{u"we\"ird"_s, true}),
         std::nullopt, std::nullopt, false,
         uR"(SELECT "we""ird","rowid" FROM "my""table" WHERE "we""ird" IS NOT NULL ORDER BY "we""ird" ASC,"rowid")"_s,
         {}},
        {"worked example", example, makeRequest({}, u"ab"_s, TableSort{u"name"_s, false}), PageToken{{I(812)}, 500},
         500, false,
         uR"(SELECT "id","name","id" FROM "t" WHERE (instr(lower(CAST("name" AS TEXT)), lower(?)) > 0))"
         uR"( ORDER BY "name" DESC,"id" LIMIT ? OFFSET ?)"_s,
         {T("ab"), I(500), I(500)}},
        {"parameter order with keyset", plainTable(),
         makeRequest({TableFilter(u"a"_s, FilterOperator::between, I(1), I(9)),
                      TableFilter(u"b"_s, FilterOperator::starts, T("q"))},
                     u"s"_s),
         PageToken{{I(40)}, 120}, 50, false,
         uR"(SELECT "a","b","rowid" FROM "t" WHERE "a" BETWEEN ? AND ? AND substr(CAST("b" AS TEXT), 1, length(?)) = ?)"
         uR"( AND ()"_s + searchTerm + uR"() AND "rowid" > ? ORDER BY "rowid" LIMIT ?)"_s,
         {I(1), I(9), T("q"), T("q"), T("s"), I(40), I(50)}},
        {"parameter order with offset", plainTable(),
         makeRequest({TableFilter(u"a"_s, FilterOperator::between, I(1), I(9)),
                      TableFilter(u"b"_s, FilterOperator::starts, T("q"))},
                     u"s"_s, TableSort{u"a"_s, true}),
         PageToken{{I(40)}, 120}, 50, false,
         uR"(SELECT "a","b","rowid" FROM "t" WHERE "a" BETWEEN ? AND ? AND substr(CAST("b" AS TEXT), 1, length(?)) = ?)"
         uR"( AND ()"_s + searchTerm + uR"() ORDER BY "a" ASC,"rowid" LIMIT ? OFFSET ?)"_s,
         {I(1), I(9), T("q"), T("q"), T("s"), I(50), I(120)}},
    };
    for (const Case& c : cases)
        expectBuilds(c.label, c.schema, c.request, c.token, c.limit, c.countOnly, c.sql, c.parameters);
}

TEST(TableQueryBuilder, MissingColumnsFailFiltersFirst) {
    const QString filtered = u"The filtered column no longer exists."_s;
    const QString sorted = u"The sorted column no longer exists."_s;
    const TableFilter good(u"a"_s, FilterOperator::equals, I(1));
    struct Case {
        const char* label;
        BrowseRequest request;
        QString detail;
    };
    // A name is looked up among the schema's columns by exact spelling. So A is refused although
    // SQLite itself would match it to a, and rowid is refused although the builder orders by it.
    // When both names are gone, the filter's error is the one reported.
    const Case cases[] = {
        {"dropped filter column", makeRequest({good, TableFilter(u"gone"_s, FilterOperator::isNull, {})}), filtered},
        {"identity name is no column", makeRequest({TableFilter(u"rowid"_s, FilterOperator::equals, I(1))}), filtered},
        {"names compare case-sensitively", makeRequest({TableFilter(u"A"_s, FilterOperator::equals, I(1))}), filtered},
        {"dropped sort column", makeRequest({good}, u"x"_s, TableSort{u"gone"_s, true}), sorted},
        {"sort by identity name", makeRequest({}, {}, TableSort{u"rowid"_s, false}), sorted},
        {"filter checked before sort",
         makeRequest({TableFilter(u"gone"_s, FilterOperator::isNull, {})}, {}, TableSort{u"gone"_s, true}), filtered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            TableQueryBuilder::build(plainTable(), c.request, PageToken{{I(1)}, 1}, 500, false);
            // Records the failure and goes on, where FAIL() would leave the test and skip the
            // remaining cases.
            ADD_FAILURE() << "built without error";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.detail().toStdString(), c.detail.toStdString());
        }
    }
}

// A name spliced into the SQL must not hold a NUL, where SQLite would stop reading; filter
// operands and the search text are bound and keep theirs as data.
TEST(TableQueryBuilder, NamesHoldingANulAreRefusedAndBoundTextKeepsIt) {
    const QString sentence = u"The SQL text contains a NUL character. Remove it to run the statement."_s;
    const QString nulName = u"a\0b"_s;
    // The _s literal takes its length from the compiler, so the embedded NUL survives. A string
    // cut at it would have one character, and the cases below would then use names without a NUL.
    ASSERT_EQ(nulName.size(), 3);
    struct Case {
        const char* label;
        TableSchema schema;
        BrowseRequest request;
        // A count spells out the table, the filtered and the searched columns, but not the select
        // list, identity or sort. A NUL confined to those never reaches the text, so the count
        // must succeed.
        bool counted; // the count names it too
    };
    const Case cases[] = {
        {"table name", makeSchema(u"t\0x"_s, {{u"a"_s, u"TEXT"_s}}, {u"rowid"_s}), {}, true},
        {"selected column", makeSchema(u"t"_s, {{nulName, u"TEXT"_s}}, {u"rowid"_s}), {}, false},
        {"identity", makeSchema(u"t"_s, {{u"a"_s, u"TEXT"_s}}, {nulName}), {}, false},
        {"filtered column", makeSchema(u"t"_s, {{nulName, u"TEXT"_s}}, {u"rowid"_s}),
         makeRequest({TableFilter(nulName, FilterOperator::isNull, {})}), true},
        {"searched column", makeSchema(u"t"_s, {{nulName, u"TEXT"_s}}, {u"rowid"_s}), makeRequest({}, u"x"_s), true},
        {"sorted column", makeSchema(u"t"_s, {{u"a"_s, u"TEXT"_s}, {nulName, u"TEXT"_s}}, {u"rowid"_s}),
         makeRequest({}, {}, TableSort{nulName, true}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool countOnly : {false, true}) {
            if (countOnly && !c.counted) {
                EXPECT_NO_THROW(TableQueryBuilder::build(c.schema, c.request, std::nullopt, std::nullopt, true));
                continue;
            }
            try {
                TableQueryBuilder::build(c.schema, c.request, std::nullopt, 500, countOnly);
                ADD_FAILURE() << "built without error";
            } catch (const DatabaseError& error) {
                EXPECT_EQ(error.code(), 1);
                EXPECT_EQ(error.detail().toStdString(), sentence.toStdString());
            }
        }
    }

    // The length is given explicitly, as a conversion from the bare literal would stop at the NUL.
    const SQLiteValue nulText = SQLiteValue::text(QByteArray("x\0y", 3));
    const BuiltQuery query = TableQueryBuilder::build(
        plainTable(), makeRequest({TableFilter(u"b"_s, FilterOperator::equals, nulText)}, u"p\0q"_s), std::nullopt,
        std::nullopt, false);
    EXPECT_FALSE(query.sql.contains(QChar(u'\0')));
    // Fatal, because the checks below index into the list; the filter operand comes before the
    // search text.
    ASSERT_EQ(query.parameters.size(), 2);
    EXPECT_EQ(query.parameters[0], nulText);
    EXPECT_EQ(query.parameters[1], SQLiteValue::text(QByteArray("p\0q", 3)));
}

namespace {

// The rowids of the rows of table t(v) that `operation` with `operand` selects on `db`.
std::vector<std::int64_t> matchingRowIDs(sqlite3* db, FilterOperator operation, const SQLiteValue& operand) {
    static const TableSchema schema = makeSchema(u"t"_s, {{u"v"_s, {}}}, {u"rowid"_s});
    const BuiltQuery query = TableQueryBuilder::build(schema, makeRequest({TableFilter(u"v"_s, operation, operand)}),
                                                      std::nullopt, std::nullopt, false);
    const QByteArray sql = query.sql.toUtf8();
    sqlite3_stmt* statement = nullptr;
    std::vector<std::int64_t> rowIDs;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement, nullptr) != SQLITE_OK) {
        // An empty list is also the right answer for some cases, so the failure is recorded here
        // rather than left to the caller's comparison.
        ADD_FAILURE() << sqlite3_errmsg(db);
        return rowIDs;
    }
    EXPECT_EQ(sqlite3_bind_parameter_count(statement), query.parameters.size());
    for (int i = 0; i < query.parameters.size(); ++i) {
        const SQLiteValue& value = query.parameters[i];
        // The text operators bind text even for an integer operand, 23 becoming "23", so one kind
        // of bind call is enough. An operator such as equals, which binds the value with its own
        // type, would need further calls.
        EXPECT_EQ(value.kind(), SQLiteValue::Kind::Text);
        // The parameters outlive the statement's steps, so no copy is needed.
        sqlite3_bind_text(statement, i + 1, value.bytes().constData(), int(value.bytes().size()), nullptr);
    }
    // Column 1 is the rowid, after v at column 0. The query orders by rowid, so expected lists are
    // written in ascending order.
    while (sqlite3_step(statement) == SQLITE_ROW)
        rowIDs.push_back(sqlite3_column_int64(statement, 1));
    // sqlite3_close refuses to close a connection that still has an unfinalized statement.
    sqlite3_finalize(statement);
    return rowIDs;
}

} // namespace

// The text operators run against a real database: an empty operand matches every non-NULL value
// for all three, and a non-empty one compares with the value cast to text.
class TableQueryBuilderSQLite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(sqlite3_open(dir.filePath(u"text.sqlite"_s).toUtf8().constData(), &db), SQLITE_OK);
        // The column has no declared type, so values keep the type they are written with: 123
        // stays an integer, x'6162' is a blob holding the bytes of ab, and row 7 is h followed by
        // two two-byte characters. Fixed rowids let the expected lists name rows directly.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t(v);"
                               "INSERT INTO t(rowid, v) VALUES (1, 'abc'), (2, ''), (3, 'xbc'), (4, NULL),"
                               " (5, 123), (6, x'6162'), (7, 'h\xC3\xA9\xC3\xA9'), (8, 'bc');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Runs even when SetUp stops early; db may then still be null, which sqlite3_close accepts.
    // The file is closed before dir, a member of the fixture, deletes its directory.
    void TearDown() override { sqlite3_close(db); }

    std::vector<std::int64_t> matchingRowIDs(FilterOperator operation, const SQLiteValue& operand) {
        // The leading :: is needed, as the member of the same name hides the free function.
        return ::matchingRowIDs(db, operation, operand);
    }

    QTemporaryDir dir;
    sqlite3* db = nullptr;
};

TEST_F(TableQueryBuilderSQLite, TextOperatorsMatchAsDescribed) {
    using Rows = std::vector<std::int64_t>;
    // Row 2 holds an empty string, which still counts as a value; only the NULL in row 4 is left
    // out.
    const Rows allButNull{1, 2, 3, 5, 6, 7, 8};
    struct Case {
        FilterOperator operation;
        SQLiteValue operand;
        Rows expected;
    };
    // Values are compared as text: ab starts both 'abc' and the blob in row 6, and 23 ends the
    // integer 123 in row 5. An operand longer than the value cannot match: asking for the last
    // four bytes of 'abc' yields just 'abc', not 'xabc'.
    const Case cases[] = {
        {FilterOperator::contains, T(""), allButNull},
        {FilterOperator::starts, T(""), allButNull},
        {FilterOperator::ends, T(""), allButNull},
        {FilterOperator::contains, T("bc"), {1, 3, 8}},
        {FilterOperator::starts, T("bc"), {8}},
        {FilterOperator::ends, T("bc"), {1, 3, 8}},
        {FilterOperator::starts, T("ab"), {1, 6}},
        {FilterOperator::ends, T("ab"), {6}},
        {FilterOperator::starts, T("abc"), {1}},
        {FilterOperator::ends, T("abc"), {1}},
        {FilterOperator::starts, T("abcd"), {}},
        {FilterOperator::ends, T("xabc"), {}},
        {FilterOperator::ends, I(23), {5}},
        {FilterOperator::contains, I(2), {5}},
        {FilterOperator::ends, T("\xC3\xA9"), {7}},
        {FilterOperator::starts, T("h\xC3\xA9"), {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.operation).toStdString() + " '" + c.operand.display().toStdString() + "'");
        EXPECT_EQ(matchingRowIDs(c.operation, c.operand), c.expected);
    }
}

// SQLite's length() and substr() read text only up to its first U+0000, so Ends With compares
// bytes, as does Starts With for an operand holding one, in every encoding of the file and for
// text and blobs in any column; instr reads the whole text, so Contains needs no byte form. The
// column's NOCASE plays no part in either form.
TEST(TableQueryBuilderSQLiteBytes, TextHoldingANulMatchesByItsBytes) {
    using Rows = std::vector<std::int64_t>;
    struct Case {
        FilterOperator operation;
        SQLiteValue operand;
        Rows expected;
    };
    // An operand with U+0000 must match exactly: "a\0" starts row 1 but not row 2, whose A differs
    // even in the NOCASE column, and "\0b" ends rows 1, 2 and 5. The same expected rows must hold
    // for each encoding and column kind below.
    const Case cases[] = {
        {FilterOperator::starts, bytesText("a\0"), {1}},
        {FilterOperator::ends, bytesText("\0b"), {1, 2, 5}},
        {FilterOperator::starts, bytesText("a\0b"), {1}},
        {FilterOperator::ends, bytesText("a\0b"), {1, 5}},
        {FilterOperator::starts, bytesText("A\0"), {2}},
        {FilterOperator::ends, bytesText("yxa\0b"), {}},
        {FilterOperator::starts, bytesText("\0"), {6}},
        {FilterOperator::ends, bytesText("\0"), {6}},
        {FilterOperator::contains, bytesText("\0b"), {1, 2, 5}},
        {FilterOperator::contains, bytesText("\0"), {1, 2, 5, 6}},
        // A plain operand: Starts With keeps the text form, which reads the value up to its
        // U+0000; Ends With and Contains see the part after it.
        {FilterOperator::starts, T("A"), {2}},
        {FilterOperator::starts, T("a"), {1, 3, 4}},
        {FilterOperator::ends, T("B"), {}},
        {FilterOperator::ends, T("a"), {3}},
        {FilterOperator::ends, T("b"), {1, 2, 4, 5}},
        {FilterOperator::ends, T("ab"), {4}},
        {FilterOperator::ends, T(""), {1, 2, 3, 4, 5, 6, 8}},
        {FilterOperator::contains, T("b"), {1, 2, 4, 5}},
        {FilterOperator::contains, T("ab"), {4}},
    };
    // Each column kind with the values it holds: text in a text column (NOCASE), the same text's
    // bytes as blobs in a blob column, text in a numeric column.
    const std::pair<const char*, const char*> columns[] = {
        {"TEXT COLLATE NOCASE", "%"}, {"BLOB", "CAST(% AS BLOB)"}, {"INTEGER", "%"}};
    // A row's number is its position plus one: row 1 is a, NUL, b; row 5 the same after an x; row
    // 6 a lone NUL; row 7 NULL, which nothing matches; row 8 the empty string, matched only by the
    // empty operand. The NUL is made with char(0), since a raw one would end the script handed to
    // sqlite3_exec.
    const char* const values[] = {"'a' || char(0) || 'b'", "'A' || char(0) || 'b'", "'a'", "'ab'",
                                  "'xa' || char(0) || 'b'", "char(0)", "NULL", "''"};
    for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
        for (const auto& [declaration, form] : columns) {
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir.filePath(u"nul.sqlite"_s).toUtf8().constData(), &db), SQLITE_OK);
            std::string setup = std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE t(v " +
                                declaration + "); INSERT INTO t(rowid, v) VALUES ";
            for (std::size_t row = 0; row < std::size(values); ++row) {
                std::string value = form;
                // Puts the value where the form has its %: row 1 of the BLOB column becomes (1,
                // CAST('a' || char(0) || 'b' AS BLOB)).
                value.replace(value.find('%'), 1, values[row]);
                setup += (row ? ", (" : "(") + std::to_string(row + 1) + ", " + value + ")";
            }
            ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(encoding) + " " + declaration + " " + rawValue(c.operation).toStdString() +
                             " " + c.operand.bytes().toHex().toStdString());
                EXPECT_EQ(matchingRowIDs(db, c.operation, c.operand), c.expected);
            }
            // Closed before dir goes out of scope and removes the directory; some platforms cannot
            // delete an open file.
            sqlite3_close(db);
        }
    }
}
