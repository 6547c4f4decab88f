// What an inspector reads from a plugin and shows: inspections and pages read and checked, and a
// composed page built into widgets and painted.

#include "Scenarios.h"

#include "OrvikCore/Database/Failure.h"
#include "OrvikCore/Plugins/Package/PluginInspection.h"
#include "OrvikCore/Plugins/Package/PluginPage.h"
#include "Orvik/Plugins/Inspectors/PluginPageView.h"

#include <QDir>
#include <QPixmap>
#include <QScrollArea>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvik::bench {

// Reading and checking what a plugin returns: a table inspection of almost 256 KiB (200 rows of
// eight text cells) and a page of 64 components, each read and validated 100 times, beside the
// sqlite3 shell's json_valid of the same bytes read from a file 100 times in one statement.
void pluginJsonScenario(const Options& options) {
    const ScratchFolder folder("json", QDir::tempPath());
    // The JSON is put together by hand, with a comma before every element but the first, so its
    // size is fixed and known.
    QByteArray table = "{\"columns\":[";
    for (int column = 0; column < 8; ++column)
        table += (column ? ",\"c" : "\"c") + QByteArray::number(column) + '"';
    table += "],\"rows\":[";
    for (int row = 0; row < 200; ++row) {
        table += row ? ",[" : "[";
        for (int column = 0; column < 8; ++column) {
            QByteArray text = "row " + QByteArray::number(row) + " column " + QByteArray::number(column) + " ";
            // Pads each text to 120 bytes whatever the digits in it: "row 0 column 0 " has 15
            // bytes and gets 105 more. Every cell is then 146 bytes long and the whole document
            // 235680. A prefix longer than 120 bytes would break the padding.
            text += QByteArray(120 - text.size(), 'x');
            table += (column ? "," : "") + QByteArray("{\"type\":\"text\",\"value\":\"") + text + "\"}";
        }
        table += ']';
    }
    table += "],\"truncated\":false}";
    QByteArray page = "{\"page\":{\"id\":\"root\",\"type\":\"page\",\"children\":[";
    // The root, 7 stacks and 7 times 8 texts make the 64 components. Putting the stack number into
    // each text's id, as in t3_5, keeps ids distinct across stacks.
    for (int stack = 0; stack < 7; ++stack) {
        page += (stack ? "," : "") + QByteArray("{\"id\":\"s") + QByteArray::number(stack)
            + "\",\"type\":\"stack\",\"axis\":\"vertical\",\"children\":[";
        for (int text = 0; text < 8; ++text)
            page += (text ? "," : "") + QByteArray("{\"id\":\"t") + QByteArray::number(stack) + '_'
                + QByteArray::number(text) + "\",\"type\":\"text\",\"text\":\"Line " + QByteArray::number(text) + "\"}";
        page += "]}";
    }
    page += "]}}";

    struct Document {
        const char* name;
        QByteArray bytes;
    };
    for (const Document& document : {Document{"table", table}, Document{"page", page}}) {
        // One untimed pass comes first, so a refused document ends the program with its reason
        // instead of throwing out of the timed loop.
        try {
            PluginInspection::fromJson(document.bytes).validate();
        } catch (...) {
            std::fprintf(stderr, "the %s inspection is refused: %s\n", document.name, qPrintable(failureSentence(std::current_exception())));
            std::exit(1);
        }
        const QString file = folder.filePath(QString::fromLatin1(document.name) + QStringLiteral(".json"));
        // The shell reads exactly the bytes that are parsed here, which is what makes the two
        // times comparable.
        writeFile(file, document.bytes);
        const double ours = medianMilliseconds(options.runs, [&] {
            // Parsing starts again from the bytes on each repeat, so a sample covers 100 full
            // reads and validations, not one.
            for (int repeat = 0; repeat < 100; ++repeat)
                PluginInspection::fromJson(document.bytes).validate();
        });
        // Every sample here includes starting the sqlite3 process, which our own figure has no
        // counterpart for. If sqlite3 is missing, addTime drops each -1, the list stays empty and
        // median gives -1, so the time prints as not available and the ratio is skipped.
        std::vector<double> shellTimes;
        for (int run = 0; run < options.runs; ++run)
            addTime(shellTimes,
                    processMilliseconds(
                        QStringLiteral("sqlite3"),
                        {QStringLiteral(":memory:"),
                         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                                        "SELECT sum(json_valid(readfile('%1'))) FROM n")
                             .arg(file)}));
        const double shell = median(shellTimes);
        const std::string prefix = std::string("plugin_json.") + document.name;
        print((prefix + ".bytes").c_str(), static_cast<std::int64_t>(document.bytes.size()));
        print((prefix + ".read_and_validate_100_ms").c_str(), ours);
        printAvailable((prefix + ".sqlite3_json_valid_100_ms").c_str(), shell);
        printRatio((prefix + ".ratio").c_str(), ours, shell);
    }
}

// A composed plugin page as an inspector shows it: 64 components (a chart of 100 points in 8
// series, a table of 200 rows, a metric and six stacks of nine texts) built into widgets and
// painted once inside a 720 by 560 scroll area, each run from nothing. The first run, which
// loads fonts and styles, is printed apart from the median.
void pluginPageScenario(const Options& options) {
    // Nodes are stored by value, so each one is filled in completely before it is appended or
    // assigned to its parent; changing it afterwards would not reach the page.
    PluginPage page;
    page.id = QStringLiteral("root");
    page.type = QStringLiteral("page");
    page.title = QStringLiteral("Benchmark page");
    QList<PluginPage> children;
    PluginChart chart{QStringLiteral("bar"), QStringLiteral("Hundred points"), {}};
    // Eight consecutive points share a week, one for each series. Point 9 becomes "Week 2",
    // "Series 2" with the value 30.5, as 333 % 101 is 30. The last week, 13, has only four points.
    // The multiplier spreads the bar heights without any randomness, so each run draws the same
    // chart.
    for (int point = 0; point < 100; ++point)
        chart.points.append(PluginChart::Point{QStringLiteral("p%1").arg(point), QStringLiteral("Week %1").arg(point / 8 + 1),
                                               QString::number((point * 37) % 101) + QStringLiteral(".5"),
                                               QStringLiteral("Series %1").arg(point % 8 + 1)});
    PluginPage chartNode;
    chartNode.id = QStringLiteral("chart");
    chartNode.type = QStringLiteral("chart");
    chartNode.chart = chart;
    children.append(chartNode);
    PluginQueryResult table;
    table.columns = {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("amount"), QStringLiteral("note")};
    // Cell values travel as text beside their type name. Amounts are multiples of 1.25, so two
    // decimals show them exactly: row 3 gives 3.75.
    for (int row = 0; row < 200; ++row)
        table.rows.append({PluginSQLValue{QStringLiteral("integer"), QByteArray::number(row + 1)},
                           PluginSQLValue{QStringLiteral("text"), "item " + QByteArray::number(row)},
                           PluginSQLValue{QStringLiteral("real"), QByteArray::number(row * 1.25, 'f', 2)},
                           PluginSQLValue{QStringLiteral("text"), "note for row " + QByteArray::number(row)}});
    PluginPage tableNode;
    tableNode.id = QStringLiteral("table");
    tableNode.type = QStringLiteral("table");
    tableNode.title = QStringLiteral("Two hundred rows");
    tableNode.table = table;
    children.append(tableNode);
    PluginPage metric;
    metric.id = QStringLiteral("metric");
    metric.type = QStringLiteral("metric");
    metric.metric = PluginInspectorMetric{QStringLiteral("rows"), QStringLiteral("Rows"), QStringLiteral("200")};
    children.append(metric);
    // Six stacks of nine texts add 60 components to the root, chart, table and metric, which makes
    // 64.
    for (int stack = 0; stack < 6; ++stack) {
        PluginPage group;
        group.id = QStringLiteral("s%1").arg(stack);
        group.type = QStringLiteral("stack");
        group.axis = QStringLiteral("vertical");
        group.title = QStringLiteral("Group %1").arg(stack + 1);
        QList<PluginPage> texts;
        for (int text = 0; text < 9; ++text) {
            PluginPage line;
            line.id = QStringLiteral("t%1_%2").arg(stack).arg(text);
            line.type = QStringLiteral("text");
            line.text = QStringLiteral("Line %1 of group %2, a sentence of ordinary length.").arg(text + 1).arg(stack + 1);
            texts.append(line);
        }
        group.children = texts;
        children.append(group);
    }
    page.children = children;
    // Checked before any widget exists and outside the timing, so a page that breaks the rules
    // stops here with its reason.
    try {
        page.validate(std::nullopt);
    } catch (...) {
        std::fprintf(stderr, "the benchmark page is refused: %s\n", qPrintable(failureSentence(std::current_exception())));
        std::exit(1);
    }

    // Overwritten by every run; the figure printed is the one from the last run.
    std::int64_t widgets = 0;
    const auto buildAndPaint = [&] {
        // The area lives on the stack, so each run also destroys the whole widget tree before
        // returning, and that teardown is part of the measured time.
        QScrollArea area;
        area.resize(720, 560);
        area.setWidgetResizable(true);
        // A scroll bar that is always there keeps the viewport width constant, so the page is not
        // laid out again when its height turns out to need one.
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* view = new PluginPageView(page, nullptr);
        // Hands the view to the scroll area, which deletes it; deleting it here as well would free
        // it twice.
        area.setWidget(view);
        area.show();
        // grab renders into a pixmap right away, so painting falls inside the timed run without an
        // event loop having to deliver it.
        const QPixmap painted = area.grab();
        if (painted.isNull()) {
            std::fprintf(stderr, "the page did not paint\n");
            std::exit(1);
        }
        // Counts descendants at every depth, but not the view itself.
        widgets = static_cast<std::int64_t>(view->findChildren<QWidget*>().size());
    };
    // Has to stay ahead of the median: whichever build comes first pays for loading fonts and
    // styles. With one run, the median is simply that sample.
    const double first = medianMilliseconds(1, buildAndPaint);
    const double typical = medianMilliseconds(options.runs, buildAndPaint);
    // Written out by hand, not counted, so it must change together with the page built above.
    print("plugin_page.components", static_cast<std::int64_t>(64));
    print("plugin_page.widgets", widgets);
    print("plugin_page.first_build_and_paint_ms", first);
    print("plugin_page.build_and_paint_ms", typical);
}

} // namespace orvik::bench
