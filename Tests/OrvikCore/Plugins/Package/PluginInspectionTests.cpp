/*
 * Checks the limits on what an inspector may return, and that reading and writing it as JSON loses
 * nothing. An inspection holds one of three forms: a page, a single result table, or tabs of
 * tables. validateInspectorResult judges one table, and validate judges the whole inspection with
 * its metrics, chart, tabs and total size. The helpers build small valid values; the case tables
 * bend them and compare the resulting sentence, with an empty string for acceptance. The later
 * tests go through fromJson and toJson and tie the size limit to the bytes actually written.
 */
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginItemRules.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

// Leaving value out gives a cell without a value, which differs from an empty one: textBytes
// accepts "" but refuses a missing value.
PluginSQLValue cell(const char* type, std::optional<QByteArray> value = std::nullopt) {
    return PluginSQLValue{QString::fromUtf8(type), std::move(value)};
}

// The integer cells hold their row number and pass the cell checks, so a refusal comes from the
// shape or from what a case changes. table(0, 0) gives a result without columns.
PluginQueryResult table(int rows, int columns = 1) {
    PluginQueryResult result;
    for (int column = 0; column < columns; ++column)
        result.columns.append(QStringLiteral("c%1").arg(column));
    for (int row = 0; row < rows; ++row)
        result.rows.append(QList<PluginSQLValue>(columns, cell("integer", QByteArray::number(row))));
    return result;
}

// The label is fixed, so cases that need another one change it afterwards. Metrics may share a
// label; their ids must differ.
PluginInspectorMetric metric(const char* id, const char* value = "1") {
    return {QString::fromUtf8(id), QStringLiteral("Rows"), QString::fromUtf8(value)};
}

// Ids and titles carry the index and so stay unique; the row total is count times rowsEach.
// Metrics and chart are left unset.
PluginInspection::Tabs tabs(int count, int rowsEach) {
    PluginInspection::Tabs result;
    for (int index = 0; index < count; ++index)
        result.tabs.append({QStringLiteral("t%1").arg(index), QStringLiteral("Tab %1").arg(index), table(rowsEach)});
    return result;
}

} // namespace

// The cases also fix the order of the checks. Shape and JSON size come first: the five-row case
// with a broken null cell still gets the table sentence. Next comes the length of a cell's value:
// an oversized null gets the cell sentence, not the one about NULL. The rules for the cell's type
// come last.
TEST(PluginInspection, ResultTablesRefuseEachBrokenRuleWithItsSentence) {
    // One sentence covers column and row counts, column name length, uneven rows and JSON size.
    // The size is that of the escaped text: three cells of 65,536 slashes hold 196,608 bytes,
    // under 262,144, but are written as 393,216.
    const char* limits = "Inspector table exceeds its row/column/byte limits or has inconsistent rows.";
    // Exactly 65,536 bytes, the most a text, blob or raw text may hold. In base64 that takes
    // 87,384 characters, which is also the limit for a cell's value as given. One byte more still
    // encodes to 87,384, so it passes that limit and is caught by its decoded size; 65,539 bytes
    // encode to 87,388 and are stopped earlier.
    const QByteArray text64k(65536, 'a');
    const struct {
        const char* label;
        // May edit the one-row table or replace it, as the cases for row and column counts do.
        std::function<void(PluginQueryResult&)> change;
        // Empty when the table is accepted. For textBytes one sentence stands for a missing value,
        // bad base64, missing padding, a line break and too many decoded bytes.
        const char* expected;
    } cases[] = {
        {"one column, no rows", [](PluginQueryResult& t) { t = table(0); }, ""},
        {"no columns", [](PluginQueryResult& t) { t = table(0, 0); }, limits},
        {"64 columns", [](PluginQueryResult& t) { t = table(1, 64); }, ""},
        {"65 columns", [](PluginQueryResult& t) { t = table(1, 65); }, limits},
        {"200 rows", [](PluginQueryResult& t) { t = table(200); }, ""},
        {"201 rows", [](PluginQueryResult& t) { t = table(201); }, limits},
        {"a row one cell short", [](PluginQueryResult& t) { t = table(2, 2); t.rows[1].removeLast(); }, limits},
        {"column name of 512 bytes", [](PluginQueryResult& t) { t.columns[0] = QString(512, u'n'); }, ""},
        {"column name of 513 bytes", [](PluginQueryResult& t) { t.columns[0] = QString(513, u'n'); }, limits},
        {"over 256 KiB of JSON", [&](PluginQueryResult& t) { t = table(5); for (auto& row : t.rows) row[0] = cell("text", text64k); }, limits},
        {"text of 64 KiB", [&](PluginQueryResult& t) { t.rows[0][0] = cell("text", text64k); }, ""},
        {"text of 64 KiB and a byte", [&](PluginQueryResult& t) { t.rows[0][0] = cell("text", text64k + 'a'); }, "Inspector text exceeds 64 KiB."},
        {"value text of 87,385 bytes", [](PluginQueryResult& t) { t.rows[0][0] = cell("integer", QByteArray(87385, '1')); }, "Inspector cell exceeds its limit."},
        {"blob of 64 KiB", [&](PluginQueryResult& t) { t.rows[0][0] = cell("blob", text64k.toBase64()); }, ""},
        {"blob of 64 KiB and a byte", [&](PluginQueryResult& t) { t.rows[0][0] = cell("blob", (text64k + 'a').toBase64()); }, "Inspector BLOB exceeds 64 KiB."},
        {"blob that is not base64", [](PluginQueryResult& t) { t.rows[0][0] = cell("blob", "A==="); }, "Invalid typed query parameter."},
        {"over 256 KiB of JSON with a broken cell first", [&](PluginQueryResult& t) { t = table(5); for (auto& row : t.rows) row[0] = cell("text", text64k); t.rows[0][0] = cell("null", "x"); }, limits},
        {"slashes counted as written", [](PluginQueryResult& t) { t = table(3); for (auto& row : t.rows) row[0] = cell("text", QByteArray(65536, '/')); }, limits},
        {"text of 87,384 bytes", [](PluginQueryResult& t) { t.rows[0][0] = cell("text", QByteArray(87384, 'a')); }, "Inspector text exceeds 64 KiB."},
        {"null with a value of 87,385 bytes", [](PluginQueryResult& t) { t.rows[0][0] = cell("null", QByteArray(87385, 'a')); }, "Inspector cell exceeds its limit."},
        {"blob of 87,388 base64 bytes", [](PluginQueryResult& t) { t.rows[0][0] = cell("blob", QByteArray(65539, 'a').toBase64()); }, "Inspector cell exceeds its limit."},
        {"raw text of 87,388 base64 bytes", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", QByteArray(65539, 'a').toBase64()); }, "Inspector cell exceeds its limit."},
        {"raw text of 64 KiB", [&](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", text64k.toBase64()); }, ""},
        {"raw text of 64 KiB and a byte", [&](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", (text64k + 'a').toBase64()); }, "Invalid raw-text cell."},
        {"raw text without padding", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", "/w"); }, "Invalid raw-text cell."},
        {"empty raw text", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", ""); }, ""},
        {"real", [](PluginQueryResult& t) { t.rows[0][0] = cell("real", "-1.5e3"); }, ""},
        {"real that is not finite", [](PluginQueryResult& t) { t.rows[0][0] = cell("real", "1e999"); }, "Invalid typed query parameter."},
        {"integer out of range", [](PluginQueryResult& t) { t.rows[0][0] = cell("integer", "9223372036854775808"); }, "Invalid typed query parameter."},
        {"unknown type without a value", [](PluginQueryResult& t) { t.rows[0][0] = cell("number"); }, "Invalid typed query parameter."},
        {"raw text", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", "/w=="); }, ""},
        {"raw text without a value", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes"); }, "Invalid raw-text cell."},
        {"raw text not base64", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", "not base64"); }, "Invalid raw-text cell."},
        {"raw text with a line break", [](PluginQueryResult& t) { t.rows[0][0] = cell("textBytes", "/w==\n"); }, "Invalid raw-text cell."},
        {"integer that is not one", [](PluginQueryResult& t) { t.rows[0][0] = cell("integer", "1.5"); }, "Invalid typed query parameter."},
        {"text without a value", [](PluginQueryResult& t) { t.rows[0][0] = cell("text"); }, "Invalid typed query parameter."},
        {"unknown type", [](PluginQueryResult& t) { t.rows[0][0] = cell("date", "2024-01-01"); }, "Invalid typed query parameter."},
        {"null", [](PluginQueryResult& t) { t.rows[0][0] = cell("null"); }, ""},
        {"null with a value", [](PluginQueryResult& t) { t.rows[0][0] = cell("null", "x"); }, "NULL cells cannot contain a value."},
    };
    for (const auto& entry : cases) {
        // Rebuilt for each case, because change works on it in place.
        PluginQueryResult subject = table(1);
        entry.change(subject);
        EXPECT_EQ(refusalOf([&] { subject.validateInspectorResult(); }), entry.expected) << entry.label;
    }
}

// Checks the rules that reach beyond one table: metrics, the chart, tab ids and titles, row totals
// and the combined size. A broken table inside a tab is still reported with the table's own
// sentence.
TEST(PluginInspection, InspectionsRefuseEachBrokenRuleWithItsSentence) {
    const char* metrics = "Inspector supports at most four uniquely identified metrics.";
    // Covers a metric's id, label and value. The value must be the one plain decimal spelling of a
    // signed 64-bit integer, so "+1", "01", "-0" and " 1" are refused although a lenient parser
    // would take them, and 9223372036854775808 is one past the maximum.
    const char* metricValue = "Invalid inspector metric. Values must be canonical Int64 strings.";
    // Rows add up over the tabs: four tabs of 50 rows give 200 and pass, three of 67 give 201 and
    // do not.
    const char* tabRules = "Inspector tabs require unique IDs/titles, at most six tabs and 200 total rows.";
    // No chart is set, so the metrics are what varies around a valid one-row table.
    const auto tableWith = [](QList<PluginInspectorMetric> m) {
        return PluginInspection{PluginInspection::Table{table(1), std::move(m), std::nullopt}};
    };
    const auto valued = [&](const char* value) { return tableWith({metric("m", value)}); };
    const struct {
        const char* label;
        // A builder rather than a finished value, so a case can make its inspection and then edit
        // it. Label limits count UTF-8 bytes: 40 letters of two bytes make 80 and pass, one more
        // ASCII letter makes 81, and 27 euro signs of three bytes make 81 as well.
        std::function<PluginInspection()> inspection;
        // The case of tables too large together puts 65,536 quotation marks into each of three
        // tabs. Escaped, that is 131,072 bytes per table, within a table's own 262,144, but
        // 393,216 in total.
        const char* expected;
    } cases[] = {
        {"table", [&] { return tableWith({}); }, ""},
        {"four metrics", [&] { return tableWith({metric("a"), metric("b"), metric("c"), metric("d")}); }, ""},
        {"five metrics", [&] { return tableWith({metric("a"), metric("b"), metric("c"), metric("d"), metric("e")}); }, metrics},
        {"repeated metric id", [&] { return tableWith({metric("a"), metric("a")}); }, metrics},
        {"metric 0", [&] { return valued("0"); }, ""}, {"metric -1", [&] { return valued("-1"); }, ""},
        {"metric maximum", [&] { return valued("9223372036854775807"); }, ""},
        {"metric minimum", [&] { return valued("-9223372036854775808"); }, ""},
        {"metric +1", [&] { return valued("+1"); }, metricValue}, {"metric 01", [&] { return valued("01"); }, metricValue},
        {"metric -0", [&] { return valued("-0"); }, metricValue}, {"metric 1.0", [&] { return valued("1.0"); }, metricValue},
        {"metric 9223372036854775808", [&] { return valued("9223372036854775808"); }, metricValue},
        {"metric with a leading space", [&] { return valued(" 1"); }, metricValue},
        {"empty metric", [&] { return valued(""); }, metricValue},
        {"metric id with a capital", [&] { return tableWith({metric("Rows")}); }, metricValue},
        {"blank metric label", [&] { PluginInspection i = valued("1"); std::get<PluginInspection::Table>(i.content).metrics[0].label = QStringLiteral(" "); return i; }, metricValue},
        {"metric label of 80 bytes", [&] { PluginInspection i = valued("1"); std::get<PluginInspection::Table>(i.content).metrics[0].label = QString(40, u'\u00e9'); return i; }, ""},
        {"metric label of 81 bytes in 41 letters", [&] { PluginInspection i = valued("1"); std::get<PluginInspection::Table>(i.content).metrics[0].label = QString(40, u'\u00e9') + u'a'; return i; }, metricValue},
        {"metric label of line breaks", [&] { PluginInspection i = valued("1"); std::get<PluginInspection::Table>(i.content).metrics[0].label = QStringLiteral("\n\u2028\t"); return i; }, metricValue},
        {"invalid legacy chart", [&] { PluginInspection i = tableWith({}); std::get<PluginInspection::Table>(i.content).chart = PluginInspectorChart{QStringLiteral("line"), QStringLiteral("T"), {}}; return i; }, "Invalid chart type, title or categories (maximum 12)."},
        {"six tabs of 200 rows", [] { return PluginInspection{tabs(4, 50)}; }, ""},
        {"six tabs", [] { return PluginInspection{tabs(6, 1)}; }, ""},
        {"seven tabs", [] { return PluginInspection{tabs(7, 1)}; }, tabRules},
        {"no tabs", [] { return PluginInspection{tabs(0, 1)}; }, tabRules},
        {"201 rows in tabs", [] { PluginInspection::Tabs t = tabs(3, 67); return PluginInspection{t}; }, tabRules},
        {"repeated tab title", [] { PluginInspection::Tabs t = tabs(2, 1); t.tabs[1].title = t.tabs[0].title; return PluginInspection{t}; }, tabRules},
        {"repeated tab id", [] { PluginInspection::Tabs t = tabs(2, 1); t.tabs[1].id = t.tabs[0].id; return PluginInspection{t}; }, tabRules},
        {"tab id with a capital", [] { PluginInspection::Tabs t = tabs(1, 1); t.tabs[0].id = QStringLiteral("Main"); return PluginInspection{t}; }, "Invalid inspector tab label or ID."},
        {"tab title of 81 bytes", [] { PluginInspection::Tabs t = tabs(1, 1); t.tabs[0].title = QString(81, u't'); return PluginInspection{t}; }, "Invalid inspector tab label or ID."},
        {"tab title of 81 bytes in 27 letters", [] { PluginInspection::Tabs t = tabs(1, 1); t.tabs[0].title = QString(27, u'\u20ac'); return PluginInspection{t}; }, "Invalid inspector tab label or ID."},
        {"tab id with a final line feed", [] { PluginInspection::Tabs t = tabs(1, 1); t.tabs[0].id = QStringLiteral("main\n"); return PluginInspection{t}; }, "Invalid inspector tab label or ID."},
        {"invalid tab table", [] { PluginInspection::Tabs t = tabs(1, 1); t.tabs[0].table.columns.clear(); return PluginInspection{t}; }, "Inspector table exceeds its row/column/byte limits or has inconsistent rows."},
        {"tables over 256 KiB together", [] { PluginInspection::Tabs t = tabs(3, 1); for (auto& tab : t.tabs) tab.table.rows[0][0] = cell("text", QByteArray(65536, '"')); return PluginInspection{t}; }, "Inspector results exceed 256 KiB in total."},
        {"page", [] { PluginPage p; p.id = QStringLiteral("p"); p.type = QStringLiteral("page"); return PluginInspection{p}; }, ""},
        {"page with a results slot", [] { PluginPage p; p.id = QStringLiteral("p"); p.type = QStringLiteral("results"); return PluginInspection{p}; }, "Result slots belong in the registered layout."},
    };
    for (const auto& entry : cases) {
        const PluginInspection inspection = entry.inspection();
        EXPECT_EQ(refusalOf([&] { inspection.validate(); }), entry.expected) << entry.label;
    }
}

// The member names present decide the form, not their values: "page" beside a legacy member is
// refused even when one of the two is null, and "tabs" excludes "columns" and "truncated". In a
// table, null metrics and a null chart count as absent and an unknown member is ignored. Limits
// are not checked here: an empty tabs list reads, though validate refuses it.
TEST(PluginInspection, ReadsTheShapeTheMemberNamesGive) {
    const struct {
        const char* json;
        // Page is 0, table 1 and tabs 2, so reordering the variant's alternatives breaks these
        // numbers.
        int form; // index of the variant, -1 when refused
        // A prefix is enough to match, because the text after "JSON: " depends on what the reader
        // found missing or wrong.
        const char* refusal;
    } cases[] = {
        {R"({"page":{"id":"p","type":"page"}})", 0, ""},
        {R"({"page":{"id":"p","type":"page"},"metrics":[]})", -1, "Page cannot be combined with legacy output."},
        {R"({"page":{"id":"p","type":"page"},"truncated":false})", -1, "Page cannot be combined with legacy output."},
        {R"({"page":{"id":"p","type":"page"},"chart":null})", -1, "Page cannot be combined with legacy output."},
        {R"({"columns":["a"],"rows":[],"truncated":false,"extra":1})", 1, ""},
        {R"({"tabs":[],"metrics":[{"id":"m","label":"M","value":"1"}],"chart":{"type":"bar","title":"T","points":[]}})", 2, ""},
        {R"({"tabs":[],"truncated":true})", -1, "Inspector must return a table or tabs, not both."},
        {R"({"columns":["a"],"rows":[]})", -1, "JSON: "},
        {R"({})", -1, "JSON: "},
        {R"({"page":null,"columns":[]})", -1, "Page cannot be combined with legacy output."},
        {R"({"columns":["a"],"rows":[],"truncated":false,"metrics":null,"chart":null})", 1, ""},
        {R"({"tabs":null})", -1, "JSON: "},
        {R"({"tabs":[],"columns":null})", -1, "Inspector must return a table or tabs, not both."},
    };
    for (const auto& entry : cases) {
        // Stays empty when fromJson throws, which lets one call yield both the value and the
        // refusal.
        std::optional<PluginInspection> read;
        const std::string refusal = refusalOf([&] { read = PluginInspection::fromJson(QByteArrayView(entry.json)); });
        if (entry.form < 0) {
            EXPECT_TRUE(refusal.starts_with(entry.refusal) && !refusal.empty()) << entry.json << " " << refusal;
            continue;
        }
        // Ends the test before the dereference below when nothing was read.
        ASSERT_TRUE(read.has_value()) << entry.json << " " << refusal;
        EXPECT_EQ(static_cast<int>(read->content.index()), entry.form) << entry.json;
    }
}

// resultTabs, metrics and chart answer for all three forms: a single table appears as one tab with
// a fixed id and title, and a page gives empty lists and no chart.
TEST(PluginInspection, DerivedViewsAndRoundTrips) {
    const PluginInspection single = PluginInspection::fromJson(QByteArrayView(
        R"({"columns":["a"],"rows":[[{"type":"text","value":"x"}]],"truncated":true,"metrics":[{"id":"m","label":"M","value":"-4"}],"chart":{"type":"bar","title":"T","points":[{"id":"n","label":"North","value":"3"}]}})"));
    // The indexing below needs this one tab, hence ASSERT.
    ASSERT_EQ(single.resultTabs().size(), 1);
    EXPECT_EQ(single.resultTabs()[0].id, u"__table");
    EXPECT_EQ(single.resultTabs()[0].title, u"Results");
    // The truncated flag travels with the table into the derived tab.
    EXPECT_TRUE(single.resultTabs()[0].table.truncated);
    EXPECT_EQ(single.metrics().size(), 1);
    ASSERT_TRUE(single.chart().has_value());
    EXPECT_EQ(single.chart()->points[0].label, u"North");
    EXPECT_EQ(refusalOf([&] { single.validate(); }), "");

    const PluginInspection page = PluginInspection::fromJson(QByteArrayView(R"({"page":{"id":"p","type":"page"}})"));
    EXPECT_TRUE(page.resultTabs().isEmpty());
    EXPECT_TRUE(page.metrics().isEmpty());
    EXPECT_FALSE(page.chart().has_value());

    PluginInspection::Tabs twoTabs = tabs(2, 1);
    const PluginInspection manyTabs{twoTabs};
    EXPECT_EQ(manyTabs.resultTabs(), twoTabs.tabs);
    for (const PluginInspection& inspection : {single, page, manyTabs}) {
        const QByteArray json = inspection.toJson();
        EXPECT_EQ(PluginInspection::fromJson(json), inspection) << json.constData();
        // Writing is repeatable: the bytes, and not just the value, survive a read.
        EXPECT_EQ(PluginInspection::fromJson(json).toJson(), json);
        // Compared with the real output, since a counter that drifted from the writer would move
        // the 256 KiB limit.
        EXPECT_EQ(pluginItemRules::compactJsonSize(inspection), json.size()); // what the budget counts
    }
    // Empty metrics are left out instead of being written as an empty array.
    EXPECT_EQ(manyTabs.toJson().indexOf("metrics"), -1);
    EXPECT_EQ(page.toJson(), QByteArray(R"({"page":{"id":"p","type":"page"}})"));
}

TEST(PluginInspection, TheWholeBudgetCountsTheBytesWritten) {
    // Five tabs whose tables each pass alone; the last cell is sized so that the inspection as
    // written is exactly 256 KiB, then one byte more. Each "/" is written as two bytes.
    const auto inspection = [](qsizetype lastCellBytes) {
        PluginInspection::Tabs result = tabs(5, 1);
        // Fills the fifth cell too, which is then replaced below. The four that remain take 4 ×
        // 60,000 = 240,000 bytes, so 22,144 are left for the last cell and the framing.
        for (PluginInspectorTab& tab : result.tabs)
            tab.table.rows[0][0] = cell("text", QByteArray(30000, '/'));
        // An ASCII letter is written as one byte, so the JSON grows by exactly lastCellBytes.
        result.tabs[4].table.rows[0][0] = cell("text", QByteArray(lastCellBytes, 'a'));
        // Metrics count towards the total, so a value of 20 characters is made part of base.
        result.metrics = {metric("rows", "-9223372036854775808")};
        return PluginInspection{result};
    };
    // With an empty last cell this measures everything but that cell's content.
    const qsizetype base = inspection(0).toJson().size();
    const qsizetype fitting = 262144 - base;
    ASSERT_GT(fitting, 0);
    // Above 65,536 the cell's own text limit would refuse first and the total would go untested.
    ASSERT_LE(fitting, 65536);
    const PluginInspection atLimit = inspection(fitting);
    // Confirms the sizing before the verdict is read, so a change in the writer shows up here and
    // not as a puzzling refusal.
    ASSERT_EQ(atLimit.toJson().size(), 262144);
    EXPECT_EQ(refusalOf([&] { atLimit.validate(); }), "");
    // 262,145 bytes, with no single cell or table over its own limit.
    const PluginInspection over = inspection(fitting + 1);
    EXPECT_EQ(refusalOf([&] { over.validate(); }), "Inspector results exceed 256 KiB in total.");
}

// Valid inspections of the table and tabs forms must come back equal and byte for byte the same,
// with and without their optional members.
TEST(PluginInspection, EveryFormReadsBackAsWritten) {
    // One cell per accepted type. Values travel as strings, so "3.0" keeps its decimal and the
    // smallest Int64 its exact digits. The text holds a slash, a line separator and quotes to
    // exercise the escaping.
    const QList<PluginSQLValue> cells = {
        cell("null"),
        cell("integer", "-9223372036854775808"),
        cell("real", "3.0"),
        cell("text", "a/b \xc3\xa9\xe2\x80\xa8\"q\""),
        cell("blob", "AAEC"),
        cell("textBytes", "/w=="),
    };
    // The first column name is empty, which the inspector check allows although validateImport
    // refuses it; the others contain a slash, which is written escaped.
    PluginQueryResult wide;
    for (qsizetype index = 0; index < cells.size(); ++index)
        wide.columns.append(index == 0 ? QString() : QStringLiteral("c/%1").arg(index));
    wide.rows = {cells, cells};
    wide.truncated = true;
    const PluginInspectorChart chart{QStringLiteral("bar"), QStringLiteral("Totals"),
                                     {{QStringLiteral("n"), QStringLiteral("North"), QStringLiteral("3")}}};
    const QList<PluginInspectorMetric> metrics = {metric("a", "0"), metric("b", "9223372036854775807")};

    // Two fixtures carry metrics and a chart and two carry neither, so the checks on written
    // members see both outcomes. table(0) covers a tab without rows, and its title ends in a
    // four-byte UTF-8 character, a surrogate pair in QString.
    const PluginInspection fixtures[] = {
        PluginInspection{PluginInspection::Table{wide, {}, std::nullopt}},
        PluginInspection{PluginInspection::Table{wide, metrics, chart}},
        PluginInspection{PluginInspection::Tabs{{{QStringLiteral("one"), QStringLiteral("One"), wide},
                                                 {QStringLiteral("two"), QString::fromUtf8("Two \xf0\x9f\x93\x8a"), table(0)}},
                                                metrics,
                                                chart}},
        PluginInspection{PluginInspection::Tabs{{{QStringLiteral("only"), QStringLiteral("Only"), table(2, 3)}}, {}, std::nullopt}},
    };
    for (const PluginInspection& inspection : fixtures) {
        // Validated first, so the round trip is tested on inspections that pass the limits.
        EXPECT_EQ(refusalOf([&] { inspection.validate(); }), "");
        const QByteArray json = inspection.toJson();
        const PluginInspection read = PluginInspection::fromJson(json);
        EXPECT_EQ(read, inspection) << json.constData();
        EXPECT_EQ(read.toJson(), json);
        // The search includes the quotes, so it looks for the member name and not for the bare
        // word inside some text.
        EXPECT_EQ(json.contains("\"metrics\""), !inspection.metrics().isEmpty()) << json.constData();
        EXPECT_EQ(json.contains("\"chart\""), inspection.chart().has_value()) << json.constData();
    }
}
