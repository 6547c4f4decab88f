/*
 * Checks the two chart views for plugin data: the older bar chart, and the composed chart with its
 * bar, line, area, scatter, pie and donut types. Small builders turn texts into chart values, the
 * view is shown, and the Qt Charts objects inside it are read back: series, axes, colours, legend
 * markers and drawn labels. Values stay text until they are plotted, so the tests compare the
 * approximate numbers of the plot with the exact texts of the table. Most tests show the widget
 * first, since visibility and positions mean something only then.
 */
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"
#include "Orvik/Plugins/Inspectors/PluginComposedChart.h"
#include "Orvik/Shell/Appearance.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/Support/AppTestSupport.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QAbstractButton>
#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QGraphicsTextItem>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPieSeries>
#include <QPieSlice>
#include <QScatterSeries>
#include <QTest>
#include <QTextDocument>
#include <QValueAxis>

using namespace orvik;

namespace {

// The pairs are label and value, and the points are numbered p1, p2 and so on. Values are passed
// as text so that integers too large for a double reach the view intact.
PluginInspectorChart legacyChart(const QList<std::pair<QString, QString>>& points,
                                 const QString& title = QStringLiteral("Rows per table")) {
    PluginInspectorChart chart{QStringLiteral("bar"), title, {}};
    int id = 0;
    for (const auto& [label, value] : points)
        chart.points.append({QStringLiteral("p%1").arg(++id), label, value});
    return chart;
}

// A point without a series is a case of its own: the views show it under the name "Values".
struct Point {
    QString x;
    QString y;
    std::optional<QString> series = std::nullopt;
};

PluginChart composedChart(const QString& type, const QList<Point>& points,
                          const QString& title = QStringLiteral("Sales")) {
    PluginChart chart{type, title, {}};
    int id = 0;
    for (const Point& point : points)
        chart.points.append({QStringLiteral("p%1").arg(++id), point.x, point.y, point.series});
    return chart;
}

// What the chart's scene shows as text: every visible text item (titles, axis and legend labels)
// as a reader sees it.
QStringList shownTexts(QChartView* view) {
    // The scene also holds bars, lines and other items, and QGraphicsItem is no QObject, so
    // dynamic_cast picks out the text. toPlainText() drops the label's markup and leaves the
    // characters that are drawn.
    QStringList texts;
    for (QGraphicsItem* item : view->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item); text && text->isVisible())
            texts.append(text->toPlainText());
    return texts;
}

QString cell(PluginInspectorTable* table, int row, int column) {
    return table->model()->data(table->model()->index(row, column)).toString();
}

// Gives null unless there is exactly one axis in that direction and it has the asked type, so a
// second axis or one of the wrong kind is noticed too.
template <typename Axis> Axis* axisOf(QChart* chart, Qt::Orientation orientation) {
    const QList<QAbstractAxis*> axes = chart->axes(orientation);
    return axes.size() == 1 ? qobject_cast<Axis*>(axes.front()) : nullptr;
}

// Checks of isVisible() and of positions in the plot need a widget that is on screen and laid out,
// so tests call this before them.
void show(QWidget& widget, QSize size = {720, 480}) {
    widget.resize(size);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
}

const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> R&D\tA\nB");
// The same as a text item reads it back: the tab as the four spaces it is drawn as.
const QString hostileRead = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> R&D    A\nB");

// Plugin texts as a chart shows them: each line in an isolate of its own.
QStringList isolated(const QStringList& texts) {
    QStringList shown;
    for (const QString& text : texts)
        shown.append(isolatedPluginLines(text));
    return shown;
}

} // namespace

class PluginChartsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The scale ends at the largest value but never below 1. The message about zeros follows a
    // separate rule: "zero" is no readable number, so it counts as 0 for the scale and still keeps
    // the message away, while two texts "0" bring it up.
    void legacyScaleRunsFromZeroToTheLargestValueButAtLeastOne_data() {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<double>("top");
        QTest::addColumn<bool>("allZero");
        QTest::newRow("all zero") << QStringList{QStringLiteral("0"), QStringLiteral("0")} << 1.0 << true;
        QTest::newRow("largest value") << QStringList{QStringLiteral("3"), QStringLiteral("250")} << 250.0 << false;
        QTest::newRow("unreadable counts as zero")
            << QStringList{QStringLiteral("zero"), QStringLiteral("0")} << 1.0 << false;
        // The value is 2^63 - 1, which a double cannot hold; it becomes 2^63 both here and on the
        // axis, so the two compare equal.
        QTest::newRow("above 2^53") << QStringList{QStringLiteral("9223372036854775807")} << 9223372036854775807.0
                                    << false;
    }
    void legacyScaleRunsFromZeroToTheLargestValueButAtLeastOne() {
        QFETCH(QStringList, values);
        QFETCH(double, top);
        QFETCH(bool, allZero);
        QList<std::pair<QString, QString>> points;
        for (const QString& value : values)
            points.append({QStringLiteral("c%1").arg(points.size()), value});
        PluginInspectorChartView view(legacyChart(points));
        show(view);
        QVERIFY(!view.showsValues());
        QChart* chart = view.chartView()->chart();
        auto* scale = axisOf<QValueAxis>(chart, Qt::Horizontal);
        QVERIFY(scale);
        QCOMPARE(scale->min(), 0.0);
        QCOMPARE(scale->max(), top);
        auto* series = qobject_cast<QHorizontalBarSeries*>(chart->series().value(0));
        QVERIFY(series);
        // Each point keeps its bar, even one whose value cannot be read, so bars and categories
        // stay in step.
        QCOMPARE(series->barSets().value(0)->count(), values.size());
        auto* zero = view.findChild<QLabel*>(QStringLiteral("allValuesZero"));
        // The label may be absent or merely hidden; both count as not shown.
        QCOMPARE(zero != nullptr && zero->isVisible(), allZero);
        if (zero)
            QCOMPARE(zero->text(), QStringLiteral("All values are zero."));
        QVERIFY(view.findChild<QLabel*>(QStringLiteral("approximateNote"))->isVisible());
        QVERIFY(!view.findChild<QLabel*>(QStringLiteral("noCategories"))->isVisible());
    }

    void legacyValuesShowTheExactIntegers() {
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; it would turn
        // into 9007199254740992. A table or description filled from the plotted numbers would
        // therefore show a wrong last digit.
        PluginInspectorChartView view(legacyChart({{QStringLiteral("orders"), QStringLiteral("9007199254740993")},
                                                   {QStringLiteral("items"), QStringLiteral("9223372036854775807")},
                                                   {QStringLiteral("none"), QStringLiteral("0")}}));
        show(view);
        auto buttons = view.findChild<QWidget*>(QStringLiteral("chartPresentation"))->findChildren<QAbstractButton*>();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), QStringLiteral("Chart"));
        QCOMPARE(buttons[1]->text(), QStringLiteral("Values"));
        QVERIFY(buttons[0]->isChecked());
        QCOMPARE(view.findChild<QWidget*>(QStringLiteral("chartPresentation"))->width(), 160);
        // The chart tells each category with its exact value.
        QCOMPARE(view.chartView()->accessibleDescription(),
                 QStringLiteral("orders: 9007199254740993\nitems: 9223372036854775807\nnone: 0"));
        // The table is made only when the values are first asked for, so until then there is none.
        QVERIFY(!view.valuesTable());

        QTest::mouseClick(buttons[1], Qt::LeftButton);
        QVERIFY(view.showsValues());
        QVERIFY(!buttons[0]->isChecked());
        PluginInspectorTable* table = view.valuesTable();
        QVERIFY(table && table->isVisible());
        QVERIFY(!view.chartView()->isVisible());
        QCOMPARE(table->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Category"));
        QCOMPARE(table->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Exact value"));
        QCOMPARE(cell(table, 0, 1), QStringLiteral("9007199254740993"));
        QCOMPARE(cell(table, 1, 1), QStringLiteral("9223372036854775807"));
        QCOMPARE(cell(table, 2, 0), QStringLiteral("none"));
        test::saveScreenshot(&view, QStringLiteral("plugin-legacy-chart-values.png"));

        QTest::mouseClick(buttons[0], Qt::LeftButton);
        QVERIFY(!view.showsValues());
        QVERIFY(view.chartView()->isVisible());
        // Going back to the chart hides the table but does not delete it, so the pointer taken
        // above is still valid here.
        QVERIFY(!table->isVisible());
    }

    void legacyWithoutPointsSaysSoInBothPresentations() {
        PluginInspectorChartView view(legacyChart({}));
        show(view);
        auto* title = view.findChild<QLabel*>(QStringLiteral("chartTitle"));
        QCOMPARE(title->text(), isolatedPluginText(QStringLiteral("Rows per table")));
        QVERIFY(!view.chartView());
        // The last step returns to the chart presentation, so the message is checked after
        // switching in both directions. Neither a chart nor a table is built for an empty list.
        for (const bool values : {false, true, false}) {
            view.setShowsValues(values);
            QCOMPARE(view.showsValues(), values);
            auto* empty = view.findChild<QLabel*>(QStringLiteral("noCategories"));
            QVERIFY(empty->isVisible());
            QCOMPARE(empty->text(), QStringLiteral("No categories to display."));
            QVERIFY(!view.valuesTable());
        }
    }

    void legacyChartShowsItsCategoriesInOrderFromTheTop() {
        PluginInspectorChartView view(legacyChart({{QStringLiteral("customers"), QStringLiteral("120")},
                                                   {QStringLiteral("orders"), QStringLiteral("3400")},
                                                   {QStringLiteral("order_items"), QStringLiteral("9100")},
                                                   {QStringLiteral("products"), QStringLiteral("0")}}));
        show(view);
        QChart* chart = view.chartView()->chart();
        auto* categories = axisOf<QBarCategoryAxis>(chart, Qt::Vertical);
        QVERIFY(categories);
        // Counted from the bottom, so the first category is drawn at the top.
        QCOMPARE(categories->categories(), isolated({QStringLiteral("products"), QStringLiteral("order_items"),
                                                     QStringLiteral("orders"), QStringLiteral("customers")}));
        auto* series = qobject_cast<QHorizontalBarSeries*>(chart->series().front());
        // With four points, point i sits at index 3 - i, so the first one, "customers" with 120,
        // is at index 3 in the bar set just as in the categories. Reversing only one of the two
        // would put values beside the wrong names.
        QCOMPARE(series->barSets().front()->at(3), 120.0);
        // Vertical positions grow downwards, so the smaller y of index 3 means that it is drawn
        // above index 0.
        QVERIFY(chart->mapToPosition({0, 3}, series).y() < chart->mapToPosition({0, 0}, series).y());
        test::saveScreenshots(&view, QStringLiteral("plugin-legacy-chart.png"));
        QCOMPARE(axisOf<QValueAxis>(chart, Qt::Horizontal)->titleText(), QStringLiteral("Value"));
        QCOMPARE(categories->titleText(), QStringLiteral("Category"));
    }

    // The rows cover a text that fits, one that wraps, one that must be shortened, and one with no
    // space to break at. The last two hold pairs that differ as supplied but would look alike
    // after shortening or escaping.
    void categoryLabelsTakeAtMostTwoLinesWithin120Points_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("short") << QStringList{QStringLiteral("north")};
        QTest::newRow("long, broken at a word")
            << QStringList{QStringLiteral("Quarterly revenue of the northern region")};
        QTest::newRow("too long for two lines")
            << QStringList{QStringLiteral("Quarterly revenue of the northern region, before returns and discounts, "
                                          "in thousands")};
        QTest::newRow("one long word") << QStringList{QString(60, u'w')};
        QTest::newRow("alike once elided")
            << QStringList{QStringLiteral("Quarterly revenue of the northern region before returns, first half"),
                           QStringLiteral("Quarterly revenue of the northern region before returns, second half")};
        QTest::newRow("alike once escaped") << QStringList{QStringLiteral("a\nb"), QStringLiteral("a\r\nb")};
    }
    void categoryLabelsTakeAtMostTwoLinesWithin120Points() {
        QFETCH(QStringList, texts);
        const QFont font;
        const QStringList labels = chartCategoryLabels(texts, font);
        QCOMPARE(labels.size(), texts.size());
        // The labels must differ from each other because QBarCategoryAxis does not add a category
        // it already has. A dropped category would shift the ones after it against their bars.
        QCOMPARE(QSet<QString>(labels.begin(), labels.end()).size(), labels.size());
        const QFontMetricsF metrics(font);
        for (qsizetype index = 0; index < labels.size(); ++index) {
            QTextDocument document;
            // The labels are HTML, so they are parsed first and the lines are measured as a reader
            // sees them, not with their tags and escapes.
            document.setHtml(labels[index]);
            const QStringList lines = document.toPlainText().split(u'\n');
            QVERIFY2(lines.size() <= 2, qPrintable(labels[index]));
            // The half point above 120 leaves room for rounding in the font metrics.
            for (const QString& line : lines)
                QVERIFY2(metrics.horizontalAdvance(line) <= 120.5, qPrintable(line));
            // A text that fits in the width and has no line break must come through unchanged
            // apart from its isolate. Anything else has to use both lines, so a label shortened to
            // a single line is a failure as well.
            if (metrics.horizontalAdvance(texts[index]) <= 120 && !texts[index].contains(u'\n'))
                QCOMPARE(document.toPlainText(), isolatedPluginText(texts[index]));
            else
                QCOMPARE(lines.size(), 2);
        }
    }

    // Nothing is plotted for a chart without points, whatever its type, and for a pie or donut
    // whose values are all zero. A bar chart of zeros still has axes and categories to show, so it
    // is drawn.
    void composedBodyFollowsTheNothingToPlotRule_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<bool>("nothing");
        for (const char* type : {"bar", "line", "area", "scatter", "pie", "donut"})
            QTest::addRow("%s without points", type) << QString::fromLatin1(type) << QStringList{} << true;
        QTest::newRow("pie of zeros") << QStringLiteral("pie")
                                      << QStringList{QStringLiteral("0"), QStringLiteral("0.0")} << true;
        // Both texts are zero as numbers though neither is written as "0", so the rule has to
        // judge the value and not the spelling.
        QTest::newRow("donut of zeros") << QStringLiteral("donut")
                                        << QStringList{QStringLiteral("-0"), QStringLiteral("0e5")} << true;
        QTest::newRow("bar of zeros") << QStringLiteral("bar")
                                      << QStringList{QStringLiteral("0"), QStringLiteral("0.0")} << false;
        // A negative value is not zero, so the pie is built even though a negative sector is drawn
        // empty.
        QTest::newRow("pie of zero and negative")
            << QStringLiteral("pie") << QStringList{QStringLiteral("0"), QStringLiteral("-2")} << false;
        // An unreadable value is not taken as a zero here, although it has no number to plot.
        QTest::newRow("pie with an unreadable value")
            << QStringLiteral("pie") << QStringList{QStringLiteral("0"), QStringLiteral("n/a")} << false;
    }
    void composedBodyFollowsTheNothingToPlotRule() {
        QFETCH(QString, type);
        QFETCH(QStringList, values);
        QFETCH(bool, nothing);
        QList<Point> points;
        for (const QString& value : values)
            points.append({QStringLiteral("x%1").arg(points.size()), value});
        // The second argument says whether the view starts with the exact values; with false it
        // starts with the chart.
        PluginComposedChart view(composedChart(type, points), false);
        show(view);
        QCOMPARE(PluginComposedChart::hasNothingToPlot(view.chart()), nothing);
        auto* message = view.findChild<QLabel*>(QStringLiteral("nothingToPlot"));
        QCOMPARE(message != nullptr && message->isVisible(), nothing);
        // The message and the chart exclude each other: exactly one of them is on screen in each
        // row.
        QCOMPARE(view.chartView() != nullptr && view.chartView()->isVisible(), !nothing);
        if (message)
            QCOMPARE(message->text(), QStringLiteral("No nonzero data to plot."));
        QVERIFY(view.findChild<QLabel*>(QStringLiteral("chartCaption"))->isVisible());
        if (view.chartView())
            QCOMPARE(view.chartView()->chart()->series().isEmpty(), false);
    }

    void exactValuesShowTheSuppliedTexts() {
        // "12.500" and "1e3" would come back as 12.5 and 1000 if the table were filled from
        // numbers, so they show that the supplied text is kept.
        PluginComposedChart view(
            composedChart(QStringLiteral("line"),
                          {{QStringLiteral("Mon"), QStringLiteral("12.500"), QStringLiteral("Web")},
                           {QStringLiteral("Tue"), QStringLiteral("1e3")}}),
            false);
        show(view);
        auto* toggle = view.findChild<QCheckBox*>();
        QCOMPARE(toggle->text(), QStringLiteral("Exact values"));
        QVERIFY(!toggle->isChecked());
        QVERIFY(!view.valuesTable());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(view.showsValues());
        PluginInspectorTable* table = view.valuesTable();
        QVERIFY(table && table->isVisible());
        QVERIFY(!view.chartView()->isVisible());
        QCOMPARE(table->model()->columnCount(), 3);
        QCOMPARE(cell(table, 0, 0), QStringLiteral("Mon"));
        QCOMPARE(cell(table, 0, 1), QStringLiteral("12.500"));
        QCOMPARE(cell(table, 0, 2), QStringLiteral("Web"));
        QCOMPARE(cell(table, 1, 1), QStringLiteral("1e3"));
        // The second point has no series, and the table names it "Values", the same word that the
        // bar chart uses in its legend.
        QCOMPARE(cell(table, 1, 2), QStringLiteral("Values"));
        toggle->setChecked(false);
        QVERIFY(view.chartView()->isVisible());
        QVERIFY(!table->isVisible());

        // Without points the switch shows an empty table, and starts on when asked to.
        PluginComposedChart empty(composedChart(QStringLiteral("pie"), {}), true);
        show(empty);
        QVERIFY(empty.findChild<QCheckBox*>()->isChecked());
        QVERIFY(empty.valuesTable()->isVisible());
        QCOMPARE(empty.valuesTable()->model()->rowCount(), 0);
        QCOMPARE(empty.valuesTable()->model()->columnCount(), 3);
        QVERIFY(!empty.findChild<QLabel*>(QStringLiteral("nothingToPlot"))->isVisible());
        empty.setShowsValues(false);
        QVERIFY(empty.findChild<QLabel*>(QStringLiteral("nothingToPlot"))->isVisible());
    }

    void barsGroupBySeriesOverCategoriesInFirstSeenOrder() {
        // Three points share the category "Mar", and two of those also share the series "Web" (3
        // and 7). A bar set holds one value per category, so the second of them needs a set of its
        // own or it would overwrite the first.
        PluginComposedChart view(
            composedChart(QStringLiteral("bar"), {{QStringLiteral("Mar"), QStringLiteral("3"), QStringLiteral("Web")},
                                                  {QStringLiteral("Jan"), QStringLiteral("1")},
                                                  {QStringLiteral("Mar"), QStringLiteral("5")},
                                                  {QStringLiteral("Feb"), QStringLiteral("2"), QStringLiteral("Web")},
                                                  {QStringLiteral("Mar"), QStringLiteral("7"), QStringLiteral("Web")}}),
            false);
        show(view);
        QChart* chart = view.chartView()->chart();
        auto* categories = axisOf<QBarCategoryAxis>(chart, Qt::Horizontal);
        // The categories follow their first appearance in the data: neither sorted by name nor by
        // the calendar.
        QCOMPARE(categories->categories(),
                 isolated({QStringLiteral("Mar"), QStringLiteral("Jan"), QStringLiteral("Feb")}));
        auto* bars = qobject_cast<QBarSeries*>(chart->series().value(0));
        QVERIFY(bars);
        const QList<QBarSet*> sets = bars->barSets();
        // "Web", "Values", then a second "Web" for the point that shares its series and category.
        QCOMPARE(sets.size(), 3);
        QCOMPARE(sets[0]->label(), chartText(QStringLiteral("Web")));
        QCOMPARE(sets[1]->label(), chartText(QStringLiteral("Values")));
        QCOMPARE(sets[2]->label(), chartText(QStringLiteral("Web")));
        const auto values = [](QBarSet* set) {
            QList<double> list;
            for (int index = 0; index < set->count(); ++index)
                list.append(set->at(index));
            return list;
        };
        // The positions are Mar, Jan, Feb. "Web" has 3 for Mar and 2 for Feb, and its missing Jan
        // is filled with 0 so that Feb keeps its place. The extra set holds only the 7 for Mar.
        QCOMPARE(values(sets[0]), (QList<double>{3, 0, 2}));
        QCOMPARE(values(sets[1]), (QList<double>{5, 1, 0}));
        QCOMPARE(values(sets[2]), (QList<double>{7, 0, 0}));
        // The extra set must look like the series it belongs to: same colour, and no second "Web"
        // in the legend.
        QCOMPARE(sets[2]->color(), sets[0]->color());
        QVERIFY(sets[1]->color() != sets[0]->color());
        const QList<QLegendMarker*> markers = chart->legend()->markers(bars);
        QCOMPARE(markers.size(), 3);
        QVERIFY(markers[0]->isVisible() && markers[1]->isVisible() && !markers[2]->isVisible());
        QCOMPARE(view.chartView()->accessibleName(), QStringLiteral("Sales"));
        // The description follows the supplied points one by one, so the three values for Mar all
        // appear and the grouping into sets does not reach it.
        QCOMPARE(view.chartView()->accessibleDescription(), QStringLiteral("Mar: 3\nJan: 1\nMar: 5\nFeb: 2\nMar: 7"));

        // The look changes the theme; the shared colour and the hidden marker stay.
        Appearance::set(Appearance::Choice::dark);
        QTRY_COMPARE(chart->theme(), QChart::ChartThemeDark);
        QCOMPARE(sets[2]->color(), sets[0]->color());
        QVERIFY(!chart->legend()->markers(bars)[2]->isVisible());
        // The look is set through a static call and applies beyond this view, so it is put back to
        // light for the tests that follow.
        Appearance::set(Appearance::Choice::light);
        QTRY_COMPARE(chart->theme(), QChart::ChartThemeLight);
    }

    void linesAndAreasPlaceTheirPointsOnCategoryIndices_data() {
        QTest::addColumn<QString>("type");
        QTest::newRow("line") << QStringLiteral("line");
        QTest::newRow("area") << QStringLiteral("area");
    }
    void linesAndAreasPlaceTheirPointsOnCategoryIndices() {
        QFETCH(QString, type);
        PluginComposedChart view(
            composedChart(type, {{QStringLiteral("Q1"), QStringLiteral("4"), QStringLiteral("North")},
                                 {QStringLiteral("Q2"), QStringLiteral("6"), QStringLiteral("North")},
                                 {QStringLiteral("Q1"), QStringLiteral("2"), QStringLiteral("South")},
                                 {QStringLiteral("Q3"), QStringLiteral("not a number"), QStringLiteral("South")}}),
            false);
        show(view);
        QChart* chart = view.chartView()->chart();
        QCOMPARE(axisOf<QBarCategoryAxis>(chart, Qt::Horizontal)->categories(),
                 isolated({QStringLiteral("Q1"), QStringLiteral("Q2"), QStringLiteral("Q3")}));
        QCOMPARE(chart->series().size(), 2);
        QList<QList<QPointF>> lines;
        for (QAbstractSeries* series : chart->series()) {
            // An area series is bounded by line series, and the upper one holds the plotted
            // points.
            QLineSeries* line = type == u"area" ? qobject_cast<QAreaSeries*>(series)->upperSeries()
                                                : qobject_cast<QLineSeries*>(series);
            QVERIFY(line);
            lines.append(line->points());
        }
        QCOMPARE(chart->series()[0]->name(), isolatedPluginText(QStringLiteral("North")));
        QCOMPARE(chart->series()[1]->name(), isolatedPluginText(QStringLiteral("South")));
        QCOMPARE(lines[0], (QList<QPointF>{{0, 4}, {1, 6}}));
        // "South" has Q1 at index 0 and Q3 at index 2, where its unreadable value is plotted as 0.
        // It has no point for Q2, and none is made up for index 1.
        QCOMPARE(lines[1], (QList<QPointF>{{0, 2}, {2, 0}}));
        // The value axis covers both series, and zero.
        auto* values = axisOf<QValueAxis>(chart, Qt::Vertical);
        // The data runs from 0 to 6 over both series; only the cover is required, so the axis may
        // round outwards to even ticks.
        QVERIFY(values->min() <= 0 && values->max() >= 6);
        test::saveScreenshot(&view, QStringLiteral("plugin-chart-%1.png").arg(type));
    }

    void scatterPlacesXByNumber() {
        PluginComposedChart view(
            composedChart(QStringLiteral("scatter"),
                          {{QStringLiteral("10"), QStringLiteral("1")},
                           {QStringLiteral("9"), QStringLiteral("2")},
                           {QStringLiteral("9.5"), QStringLiteral("-1.5"), QStringLiteral("Other")}}),
            false);
        show(view);
        QChart* chart = view.chartView()->chart();
        QVERIFY(axisOf<QValueAxis>(chart, Qt::Horizontal));
        auto* points = qobject_cast<QScatterSeries*>(chart->series().value(0));
        QVERIFY(points);
        // The points keep their supplied order, and those without a series are collected in the
        // first one.
        QCOMPARE(points->points(), (QList<QPointF>{{10, 1}, {9, 2}}));
        // 10 must lie to the right of 9. Treated as categories in order of appearance, or sorted
        // as text, "10" would come before "9".
        QVERIFY(chart->mapToPosition({10, 1}, points).x() > chart->mapToPosition({9, 2}, points).x());
        QCOMPARE(chart->series().size(), 2);
        QCOMPARE(chart->series()[1]->name(), isolatedPluginText(QStringLiteral("Other")));
        // Both axes cover every series: no point sits outside or on the frame.
        const QRectF plot = chart->plotArea();
        for (QAbstractSeries* series : chart->series())
            for (const QPointF& point : qobject_cast<QScatterSeries*>(series)->points())
                QVERIFY(plot.adjusted(1, 1, -1, -1).contains(chart->mapToPosition(point, series)));
        test::saveScreenshot(&view, QStringLiteral("plugin-chart-scatter.png"));
    }

    void piesAndDonutsColourTheirSectorsByX_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("hole");
        QTest::newRow("pie") << QStringLiteral("pie") << 0.0;
        QTest::newRow("donut") << QStringLiteral("donut") << 0.55;
    }
    void piesAndDonutsColourTheirSectorsByX() {
        QFETCH(QString, type);
        QFETCH(double, hole);
        PluginComposedChart view(
            composedChart(type, {{QStringLiteral("Books"), QStringLiteral("40"), QStringLiteral("A")},
                                 {QStringLiteral("Music"), QStringLiteral("25.5")},
                                 {QStringLiteral("Books"), QStringLiteral("10"), QStringLiteral("B")},
                                 {QStringLiteral("Games"), QStringLiteral("-3")}}),
            false);
        show(view);
        QChart* chart = view.chartView()->chart();
        auto* pie = qobject_cast<QPieSeries*>(chart->series().value(0));
        QVERIFY(pie);
        // The hole is a share of the pie's own radius.
        QCOMPARE(pie->holeSize() / pie->pieSize(), hole);
        const QList<QPieSlice*> slices = pie->slices();
        QCOMPARE(slices.size(), 4);
        QCOMPARE(slices[0]->value(), 40.0);
        QCOMPARE(slices[1]->value(), 25.5);
        QCOMPARE(slices[3]->value(), 0.0); // drawn empty; "Exact values" shows -3
        QCOMPARE(slices[2]->color(), slices[0]->color());
        QVERIFY(slices[1]->color() != slices[0]->color());
        // The empty sector still gets a colour of its own, since its marker remains in the legend.
        QVERIFY(slices[3]->color() != slices[0]->color() && slices[3]->color() != slices[1]->color());
        const QList<QLegendMarker*> markers = chart->legend()->markers(pie);
        // The marker of the second "Books" is hidden, so the legend names each x once.
        QVERIFY(markers[0]->isVisible() && markers[1]->isVisible() && !markers[2]->isVisible() &&
                markers[3]->isVisible());
        test::saveScreenshot(&view, QStringLiteral("plugin-chart-%1.png").arg(type));
        view.setShowsValues(true);
        QCOMPARE(cell(view.valuesTable(), 3, 1), QStringLiteral("-3"));
    }

    // Produces the picture only and checks nothing beyond the view coming on screen. The long
    // category name is there to show a wrapped label next to short ones.
    void barChartScreenshot() {
        PluginComposedChart view(
            composedChart(QStringLiteral("bar"),
                          {{QStringLiteral("January"), QStringLiteral("120"), QStringLiteral("Web")},
                           {QStringLiteral("February"), QStringLiteral("95.25"), QStringLiteral("Web")},
                           {QStringLiteral("Returns processed by the northern warehouse"), QStringLiteral("40"),
                            QStringLiteral("Web")},
                           {QStringLiteral("January"), QStringLiteral("80"), QStringLiteral("Store")},
                           {QStringLiteral("February"), QStringLiteral("130"), QStringLiteral("Store")}}),
            false);
        show(view);
        test::saveScreenshots(&view, QStringLiteral("plugin-chart-bar.png"));
    }

    void pluginTextIsShownLiterally() {
        // The same text serves as category, series and title, so one view covers the three ways in
        // which plugin text gets into a bar chart.
        PluginComposedChart bars(
            composedChart(QStringLiteral("bar"),
                          {{hostile, QStringLiteral("2"), hostile}, {QStringLiteral("plain"), QStringLiteral("1")}},
                          hostile),
            false);
        show(bars, {900, 560});
        auto* title = bars.findChild<QLabel*>(QStringLiteral("chartTitle"));
        QCOMPARE(title->text(), isolatedPluginLines(hostile));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        // The accessible name is the title as supplied, without the isolates that the visible
        // label adds.
        QCOMPARE(bars.chartView()->accessibleName(), hostile);
        // The category label (two lines at most) and the legend label read as written.
        const QStringList texts = shownTexts(bars.chartView());
        // Text items are read back without markup, so a match means that the angle brackets and
        // the ampersand were drawn as characters and not interpreted.
        QVERIFY2(texts.contains(isolatedPluginLines(hostileRead)), qPrintable(texts.join(u'|')));
        QVERIFY(texts.contains(isolatedPluginText(QStringLiteral("plain"))));
        test::saveScreenshot(&bars, QStringLiteral("plugin-chart-hostile.png"));

        PluginComposedChart pie(composedChart(QStringLiteral("pie"), {{hostile, QStringLiteral("2")}}), false);
        show(pie);
        // A pie has no category axis, so its labels have to escape plugin text separately from the
        // bar chart's.
        QVERIFY(shownTexts(pie.chartView()).contains(isolatedPluginLines(hostileRead)));

        PluginInspectorChartView legacy(legacyChart({{hostile, QStringLiteral("3")}}, hostile));
        show(legacy);
        auto* legacyTitle = legacy.findChild<QLabel*>(QStringLiteral("chartTitle"));
        QCOMPARE(legacyTitle->text(), isolatedPluginLines(hostile));
        QCOMPARE(legacyTitle->textFormat(), Qt::PlainText);
        bool labelled = false;
        for (const QString& text : shownTexts(legacy.chartView()))
            labelled = labelled || text.startsWith(QStringLiteral("\u2068<img src=\"file:///"));
        QVERIFY(labelled);
    }
};

// The generated meta-object code included below has to follow the class, because a Q_OBJECT class
// defined in a .cpp file has no header from which that code could be compiled separately.
ORVIK_QTEST_MAIN(PluginChartsTest)
#include "tst_plugincharts.moc"
