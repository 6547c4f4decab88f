/*
 * Pins down which page charts and inspector charts validate accepts, and which sentence it gives
 * for a refusal. Small builders make a valid chart, a table row changes it, and the resulting
 * refusal is compared with the expected text. The remaining tests cover the tables of exact values
 * made from a chart and its JSON form. Numbers travel as strings throughout, so tables and JSON
 * can return the supplied digits unchanged.
 */
#include "OrvikCore/Plugins/Package/PluginChart.h"

#include "OrvikCore/Plugins/Support/Refusals.h"

#include <gtest/gtest.h>

#include <functional>

using namespace orvik;
using test::refusalOf;

namespace {

// Builds a chart that passes validation by default, with distinct ids p0, p1 and so on and no
// series set. A case therefore only has to introduce the one property it is about.
PluginChart chart(const char* type = "bar", int count = 1) {
    PluginChart result{QString::fromUtf8(type), QStringLiteral("Sales"), {}};
    for (int index = 0; index < count; ++index)
        result.points.append({QStringLiteral("p%1").arg(index), QStringLiteral("%1").arg(index), QStringLiteral("1"), std::nullopt});
    return result;
}

// Ids start with a lowercase letter and labels differ, because inspector charts refuse capitals or
// digits at the start of an id, as well as repeated labels.
PluginInspectorChart legacy(int count = 1) {
    PluginInspectorChart result{QStringLiteral("bar"), QStringLiteral("Stock"), {}};
    for (int index = 0; index < count; ++index)
        result.points.append({QStringLiteral("c%1").arg(index), QStringLiteral("Category %1").arg(index), QStringLiteral("0")});
    return result;
}

// Gives the first named points a distinct series each and leaves the rest without one. Points
// without a series count together as one series called Values: with 9 points, naming 7 makes 8
// series, which is allowed, while naming 8 makes 9, which is not.
void nameSeries(PluginChart& c, int named) {
    for (int index = 0; index < c.points.size(); ++index)
        if (index < named)
            c.points[index].series = QStringLiteral("S%1").arg(index);
}

} // namespace

TEST(PluginChart, PageChartsRefuseEachBrokenRuleWithItsSentence) {
    // This sentence covers the chart as a whole: type, title, number of points, repeated ids and
    // number of series. The next one covers single points, including ids, X texts and series names
    // that are empty or too long.
    const char* shape = "Invalid chart (100 points / 8 series maximum).";
    const char* values = "Chart values must be finite bounded decimal strings.";
    const char* scatter = "Scatter X values must be finite bounded decimal strings.";
    // Y follows a strict decimal syntax: no plus sign, no leading zero, and digits on both sides
    // of a point and after an exponent mark. The magnitude may reach 1e15 inclusive;
    // 1000000000000000.5 is still distinct from 1e15 as a double, so it is refused.
    const auto y = [](const char* text) { return [text](PluginChart& c) { c.points[0].y = QString::fromUtf8(text); }; };
    // Switches to scatter because only there must X be a number; a bar chart takes North as a
    // category. X is read more loosely than Y, so +7 and 0x10 pass, but the limit is the same:
    // 0x38D7EA4C68000 is exactly 1e15, while 0x1p50 is 1125899906842624 and too large. Surrounding
    // white space is refused even though strtod itself would skip a leading space.
    const auto x = [](const char* text) {
        return [text](PluginChart& c) {
            c.type = QStringLiteral("scatter");
            c.points[0].x = QString::fromUtf8(text);
        };
    };
    // Cases that need more than one point replace the whole chart before changing it. A series set
    // to an empty string is not the same as an absent one: beside seven named series and Values it
    // makes a ninth. An explicit series named Values, however, merges with the absent ones. Pie
    // and donut refuse values below zero, yet -0 passes because it compares equal to zero.
    const struct {
        const char* label;
        std::function<void(PluginChart&)> change;
        const char* expected;
    } cases[] = {
        {"valid", [](PluginChart&) {}, ""},
        {"no points", [](PluginChart& c) { c.points.clear(); }, ""},
        {"type Bar", [](PluginChart& c) { c.type = QStringLiteral("Bar"); }, shape},
        {"empty title", [](PluginChart& c) { c.title.clear(); }, shape},
        {"title of 160 bytes", [](PluginChart& c) { c.title = QString(160, u't'); }, ""},
        {"title of 161 bytes", [](PluginChart& c) { c.title = QString(161, u't'); }, shape},
        {"100 points", [](PluginChart& c) { c = chart("line", 100); }, ""},
        {"101 points", [](PluginChart& c) { c = chart("line", 101); }, shape},
        {"repeated id", [](PluginChart& c) { c = chart("bar", 2); c.points[1].id = c.points[0].id; }, shape},
        {"eight named series", [](PluginChart& c) { c = chart("bar", 8); nameSeries(c, 8); }, ""},
        {"seven named and Values", [](PluginChart& c) { c = chart("bar", 9); nameSeries(c, 7); }, ""},
        {"eight named and Values", [](PluginChart& c) { c = chart("bar", 9); nameSeries(c, 8); }, shape},
        {"Values named and absent", [](PluginChart& c) { c = chart("bar", 9); nameSeries(c, 7); c.points[8].series = QStringLiteral("Values"); }, ""},
        {"empty series beside Values", [](PluginChart& c) { c = chart("bar", 9); nameSeries(c, 7); c.points[8].series = QString(); }, shape},
        {"id of 81 bytes", [](PluginChart& c) { c.points[0].id = QString(81, u'i'); }, values},
        {"empty x", [](PluginChart& c) { c.points[0].x.clear(); }, values},
        {"series of 81 bytes", [](PluginChart& c) { c.points[0].series = QString(81, u's'); }, values},
        {"y 0", y("0"), ""}, {"y -0", y("-0"), ""}, {"y 12.5", y("12.5"), ""}, {"y -3e2", y("-3e2"), ""},
        {"y 1E15", y("1E15"), ""}, {"y 1000000000000000", y("1000000000000000"), ""},
        {"y 1e16", y("1e16"), values}, {"y 1000000000000000.5", y("1000000000000000.5"), values},
        {"y +1", y("+1"), values}, {"y 01", y("01"), values}, {"y .5", y(".5"), values}, {"y 5.", y("5."), values},
        {"y 1e", y("1e"), values}, {"y 0x10", y("0x10"), values}, {"y of 33 digits", y("100000000000000000000000000000000"), values},
        {"negative pie", [](PluginChart& c) { c.type = QStringLiteral("pie"); c.points[0].y = QStringLiteral("-0.5"); }, values},
        {"negative donut", [](PluginChart& c) { c.type = QStringLiteral("donut"); c.points[0].y = QStringLiteral("-0.5"); }, values},
        {"negative zero pie", [](PluginChart& c) { c.type = QStringLiteral("pie"); c.points[0].y = QStringLiteral("-0"); }, ""},
        {"negative bar", y("-0.5"), ""},
        {"scatter x 2024", x("2024"), ""}, {"scatter x -1.5e3", x("-1.5e3"), ""}, {"scatter x +7", x("+7"), ""},
        {"scatter x 1e15", x("1e15"), ""}, {"scatter x 2e15", x("2e15"), scatter},
        // Read as strtod reads it: hexadecimal is a number too, bounded like any other.
        {"scatter x 0x10", x("0x10"), ""}, {"scatter x -0x38D7EA4C68000", x("-0x38D7EA4C68000"), ""},
        {"scatter x 0x1p50", x("0x1p50"), scatter},
        {"scatter x inf", x("inf"), scatter}, {"scatter x nan", x("nan"), scatter}, {"scatter x 1e400", x("1e400"), scatter},
        {"scatter x with a space", x(" 1"), scatter}, {"scatter x with a line feed", x("1\n"), scatter},
        {"scatter x word", x("North"), scatter},
        {"bar x word", [](PluginChart& c) { c.points[0].x = QStringLiteral("North"); }, ""},
    };
    for (const auto& entry : cases) {
        // A fresh chart for every case keeps one change from leaking into the next.
        PluginChart subject = chart();
        entry.change(subject);
        EXPECT_EQ(refusalOf([&] { subject.validate(); }), entry.expected) << entry.label;
    }
}

// Inspector charts have tighter rules than page charts: at most 12 points, no line type, and whole
// nonnegative values.
TEST(PluginChart, InspectorChartsRefuseEachBrokenRuleWithItsSentence) {
    const char* shape = "Invalid chart type, title or categories (maximum 12).";
    // Repeated ids and repeated labels are reported with this sentence, not with the values
    // sentence, although that one also speaks of unique categories.
    const char* values = "Chart values must be canonical nonnegative Int64 strings with unique bounded categories.";
    // Values must be canonical, so 007 and +5 are refused although they parse. The upper end is
    // 9223372036854775807, and one more is refused. The 20-digit case, 1e19, would still fit an
    // unsigned 64-bit integer, so it also catches a check made with the wrong type.
    const auto value = [](const char* text) {
        return [text](PluginInspectorChart& c) { c.points[0].value = QString::fromUtf8(text); };
    };
    // Labels are compared with case, so North and north are two categories. A title or label made
    // only of white space counts as blank. The id ending in a line feed guards against a pattern
    // whose end anchor also matches before a final newline.
    const struct {
        const char* label;
        std::function<void(PluginInspectorChart&)> change;
        const char* expected;
    } cases[] = {
        {"12 points", [](PluginInspectorChart& c) { c = legacy(12); }, ""},
        {"13 points", [](PluginInspectorChart& c) { c = legacy(13); }, shape},
        {"no points", [](PluginInspectorChart& c) { c.points.clear(); }, ""},
        {"type line", [](PluginInspectorChart& c) { c.type = QStringLiteral("line"); }, shape},
        {"blank title", [](PluginInspectorChart& c) { c.title = QStringLiteral("   "); }, shape},
        {"title of 161 bytes", [](PluginInspectorChart& c) { c.title = QString(161, u't'); }, shape},
        {"labels North twice", [](PluginInspectorChart& c) { c = legacy(2); c.points[0].label = c.points[1].label = QStringLiteral("North"); }, shape},
        {"labels North and north", [](PluginInspectorChart& c) { c = legacy(2); c.points[0].label = QStringLiteral("North"); c.points[1].label = QStringLiteral("north"); }, ""},
        {"repeated id", [](PluginInspectorChart& c) { c = legacy(2); c.points[1].id = c.points[0].id; }, shape},
        {"value 9223372036854775807", value("9223372036854775807"), ""},
        {"value 007", value("007"), values}, {"value -1", value("-1"), values}, {"value +5", value("+5"), values},
        {"value 9223372036854775808", value("9223372036854775808"), values},
        {"value of 20 digits", value("10000000000000000000"), values}, {"empty value", value(""), values},
        {"id with a capital", [](PluginInspectorChart& c) { c.points[0].id = QStringLiteral("North"); }, values},
        {"id with a final line feed", [](PluginInspectorChart& c) { c.points[0].id = QStringLiteral("north\n"); }, values},
        {"id with a leading digit", [](PluginInspectorChart& c) { c.points[0].id = QStringLiteral("1north"); }, values},
        {"blank label", [](PluginInspectorChart& c) { c.points[0].label = QStringLiteral("\n"); }, values},
        {"label of 81 bytes", [](PluginInspectorChart& c) { c.points[0].label = QString(81, u'l'); }, values},
    };
    for (const auto& entry : cases) {
        PluginInspectorChart subject = legacy();
        entry.change(subject);
        EXPECT_EQ(refusalOf([&] { subject.validate(); }), entry.expected) << entry.label;
    }
}

TEST(PluginChart, ExactValueTablesCopyTheSuppliedTexts) {
    // A chart without points still yields its column headings, with no rows.
    PluginChart page = chart("bar", 0);
    EXPECT_EQ(page.values().columns, (QStringList{"X", "Exact value", "Series"}));
    EXPECT_TRUE(page.values().rows.isEmpty());
    // 1E15 and -0 would change if they were parsed and printed again, so they show that the text
    // is copied. The first point has no series and appears under Values.
    page.points = {{QStringLiteral("a"), QStringLiteral("Q1"), QStringLiteral("1E15"), std::nullopt},
                   {QStringLiteral("b"), QStringLiteral("Q2"), QStringLiteral("-0"), QStringLiteral("Cost")}};
    const auto text = [](const char* t) { return PluginSQLValue{QStringLiteral("text"), QByteArray(t)}; };
    EXPECT_EQ(page.values().rows, (QList<QList<PluginSQLValue>>{{text("Q1"), text("1E15"), text("Values")},
                                                                {text("Q2"), text("-0"), text("Cost")}}));
    EXPECT_FALSE(page.values().truncated);

    PluginInspectorChart bars = legacy(2);
    // The largest Int64 would round to 9223372036854775808 on a trip through a double. Unlike page
    // charts, these cells are typed integer.
    bars.points[1].value = QStringLiteral("9223372036854775807");
    const PluginQueryResult table = bars.valuesTable();
    EXPECT_EQ(table.columns, (QStringList{"Category", "Exact value"}));
    EXPECT_EQ(table.rows, (QList<QList<PluginSQLValue>>{
                              {text("Category 0"), PluginSQLValue{QStringLiteral("integer"), QByteArray("0")}},
                              {text("Category 1"), PluginSQLValue{QStringLiteral("integer"), QByteArray("9223372036854775807")}}}));
}

TEST(PluginChart, ChartsRoundTripThroughTheirJson) {
    // Being a raw string, this holds a real backslash before the slash, so the comparison below
    // fixes slash escaping and key order as well as content. One point has an empty series and the
    // other has none, and the output must keep that difference.
    const QByteArray page =
        R"({"type":"scatter","title":"A\/B","points":[{"id":"a","x":"1","y":"2.5","series":""},{"id":"b","x":"2","y":"-1"}]})";
    EXPECT_EQ(PluginChart::fromJson(page).toJson(), page);
    EXPECT_EQ(PluginChart::fromJson(PluginChart::fromJson(page).toJson()), PluginChart::fromJson(page));
    // A null series reads as absent, not as an empty name.
    EXPECT_FALSE(PluginChart::fromJson(QByteArrayView(R"({"type":"bar","title":"T","points":[{"id":"a","x":"1","y":"2","series":null}]})"))
                     .points[0].series.has_value());
    const QByteArray bars = R"({"type":"bar","title":"T","points":[{"id":"a","label":"North","value":"3"}]})";
    EXPECT_EQ(PluginInspectorChart::fromJson(bars).toJson(), bars);
    // The first text lacks points; the second gives y as a JSON number, which is refused because
    // coordinates must be strings.
    for (const char* broken : {R"({"type":"bar","title":"T"})", R"({"type":"bar","title":"T","points":[{"id":"a","x":"1","y":2}]})"})
        EXPECT_TRUE(refusalOf([&] { (void)PluginChart::fromJson(QByteArrayView(broken)); }).starts_with("JSON: ")) << broken;
}
