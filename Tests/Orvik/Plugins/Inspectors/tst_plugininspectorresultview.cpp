/*
 * Checks the table, result and metrics widgets that show a plugin's answer, feeding them small
 * results built in memory. Helpers make the columns, rows and cells, and read back the column
 * widths. The data-driven tests pair a _data slot with the test slot of the same name, so a column
 * added in one has to be fetched in the other. Widgets are shown and waited for before their
 * geometry or visibility is read, since layouts settle only then. The last test puts metrics and a
 * limited result in one window and saves a picture of it.
 */
#include "Orvik/Kit/PluginText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"
#include "Orvik/Support/AppTestMain.h"
#include "Orvik/WindowSupport/WindowTestSupport.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace orvik;

namespace {

// One string with a tag, an ampersand, a tab and a line feed, so a label that read it as rich text
// or dropped a line would give a different text.
const QString hostile = QStringLiteral("<img src=\"file:///etc/passwd\"> <b>bold</b> & co\tnext\nline");

PluginSQLValue text(const QString& value) { return {QStringLiteral("text"), value.toUtf8()}; }

PluginQueryResult rows(QStringList columns, int count, bool truncated = false) {
    PluginQueryResult result{std::move(columns), {}, truncated};
    for (int row = 0; row < count; ++row) {
        QList<PluginSQLValue> cells;
        for (qsizetype column = 0; column < result.columns.size(); ++column)
            cells.append(text(QStringLiteral("r%1c%2").arg(row).arg(column)));
        result.rows.append(cells);
    }
    return result;
}

QStringList names(std::initializer_list<const char*> list) {
    QStringList result;
    for (const char* name : list)
        result.append(QString::fromLatin1(name));
    return result;
}

// Reads the widths in logical column order from the live header, so the length of the list also
// tells how many columns the table has.
QList<int> widths(PluginInspectorTable& table) {
    QList<int> result;
    for (int column = 0; column < table.horizontalHeader()->count(); ++column)
        result.append(table.columnWidth(column));
    return result;
}

} // namespace

class PluginInspectorResultViewTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theTableKeepsTheWidthsGivenWhileItsColumnsStay_data() {
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<QList<int>>("widths");
        const QList<int> kept{90, 250, 180};
        // A change in the name, order or number of columns drops the dragged widths, and every
        // column returns to the starting 180.
        const QList<int> rebuilt{180, 180, 180};
        QTest::newRow("more rows") << names({"a", "b", "c"}) << 40 << kept;
        QTest::newRow("fewer rows") << names({"a", "b", "c"}) << 1 << kept;
        QTest::newRow("as many rows, other values") << names({"a", "b", "c"}) << 3 << kept;
        QTest::newRow("no rows") << names({"a", "b", "c"}) << 0 << kept;
        QTest::newRow("a column renamed") << names({"a", "B", "c"}) << 3 << rebuilt;
        QTest::newRow("columns reordered") << names({"b", "a", "c"}) << 3 << rebuilt;
        QTest::newRow("a column more") << names({"a", "b", "c", "d"}) << 3 << QList<int>{180, 180, 180, 180};
    }
    void theTableKeepsTheWidthsGivenWhileItsColumnsStay() {
        QFETCH(QStringList, columns);
        QFETCH(int, rowCount);
        // This local hides the helper of the same name, which is why the calls below are written
        // ::widths.
        QFETCH(QList<int>, widths);
        PluginInspectorTable table;
        table.resize(700, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        // The starting point of each data row is three columns and three rows, all at the default
        // width. Without this check, the rebuilt cases could not tell a reset from a width that
        // was never set.
        table.setResult(rows(names({"a", "b", "c"}), 3));
        QCOMPARE(::widths(table), (QList<int>{180, 180, 180}));
        QCOMPARE(table.verticalHeader()->sectionSize(0), 24);
        // As a user drags the column edges.
        table.horizontalHeader()->resizeSection(0, 90);
        // The third column is left alone, so the widths to keep are 90, 250 and 180.
        table.horizontalHeader()->resizeSection(1, 250);

        // With three rows of a, b and c the helper repeats the first result exactly, so changing
        // the last cell is what makes the values differ. The guard is needed because last() may
        // not be called on an empty list.
        PluginQueryResult next = rows(columns, rowCount);
        if (!next.rows.isEmpty())
            next.rows.last().last() = text(QStringLiteral("changed"));
        table.setResult(next);
        QCOMPARE(::widths(table), widths);
        QCOMPARE(table.model()->rowCount(), rowCount);
        QCOMPARE(table.model()->columnCount(), columns.size());
        for (int column = 0; column < columns.size(); ++column)
            QCOMPARE(table.model()->headerData(column, Qt::Horizontal).toString(), columns.at(column));
        // With no rows the index would be row -1, which is invalid, so the cell is read only when
        // a row exists. Finding "changed" there shows that keeping the widths did not keep the old
        // data.
        if (rowCount > 0)
            QCOMPARE(table.model()->index(rowCount - 1, static_cast<int>(columns.size()) - 1).data().toString(),
                     QStringLiteral("changed"));
        // Checked after the second result, so the lower limit for dragging has to hold after a
        // rebuild as well.
        QCOMPARE(table.horizontalHeader()->minimumSectionSize(), 60);
    }

    // The truncated flag picks the wording, not the count: 0 rows with the flag set still reads
    // "shown" and "Results limited", while 1 row without it reads "returned".
    void theResultViewCountsTheRowsReceived_data() {
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<QString>("caption");
        QTest::newRow("no rows") << 0 << false << QStringLiteral("0 rows returned");
        QTest::newRow("one row") << 1 << false << QStringLiteral("1 rows returned");
        QTest::newRow("limited") << 200 << true << QStringLiteral("200 rows shown · Results limited");
        QTest::newRow("limited with no rows") << 0 << true << QStringLiteral("0 rows shown · Results limited");
    }
    void theResultViewCountsTheRowsReceived() {
        QFETCH(int, rowCount);
        QFETCH(bool, truncated);
        QFETCH(QString, caption);
        PluginInspectorResultView view;
        view.resize(500, 320);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The result arrives after the view is on screen, so the switch between table and empty
        // text is tested on a live layout. isVisible also needs shown parents, which a view not
        // yet shown could not give.
        view.setResult(rows(names({"id", "name"}), rowCount, truncated));
        auto* line = view.findChild<QLabel*>(QStringLiteral("resultCaption"));
        QCOMPARE(line->text(), caption);
        QCOMPARE(line->textFormat(), Qt::PlainText);
        // Exactly one of the two is on show: the table from one row up, the empty text at none. A
        // limited result without rows counts as empty here.
        QCOMPARE(view.table()->isVisible(), rowCount > 0);
        QCOMPARE(view.findChild<QWidget*>(QStringLiteral("resultNoRows"))->isVisible(), rowCount == 0);
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("resultNoRowsText"))->text(),
                 QStringLiteral("No matching results."));
        // The count sits at the bottom of the height offered, below the table or the empty text.
        QCOMPARE(line->geometry().bottom(), view.height() - 1);
        // The table's height matters only while it is visible, so the minimum of 120 is not asked
        // of an empty result.
        if (rowCount > 0)
            QVERIFY(view.table()->height() >= 120);
    }

    void metricsShowPluginTextLiterallyInTheirOrder() {
        // Each metric is an id, a label and a value. The values at the limits of signed and
        // unsigned 64-bit integers are passed as strings and would lose digits if turned into a
        // double. The third label is "word " forty times, 200 characters, long enough to need more
        // than two lines.
        PluginInspectorMetricsView view({{QStringLiteral("rows"), QStringLiteral("Rows"), QStringLiteral("42")},
                                         {QStringLiteral("hostile"), hostile, QStringLiteral("-9223372036854775808")},
                                         {QStringLiteral("long"), QString(40, u'w').replace(u'w', QStringLiteral("word ")),
                                          QStringLiteral("18446744073709551615")}});
        view.resize(700, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QList<QWidget*> cells = view.findChildren<QWidget*>(QStringLiteral("metricCell"));
        QCOMPARE(cells.size(), 3);
        QCOMPARE(cells.at(0)->property("metricID").toString(), QStringLiteral("rows"));
        QCOMPARE(cells.at(1)->property("metricID").toString(), QStringLiteral("hostile"));
        // Order is judged by position on screen, not only by the order of the child list.
        QVERIFY(cells.at(0)->x() < cells.at(1)->x() && cells.at(1)->x() < cells.at(2)->x());

        // The tip wraps label and value each in their own direction isolates, so right-to-left
        // text in one cannot reorder the other. The accessible name and description carry the bare
        // strings, without those marks.
        QCOMPARE(cells.at(0)->toolTip(), plainToolTip(QStringLiteral("\u2068Rows\u2069: \u206842\u2069")));
        QCOMPARE(cells.at(0)->accessibleName(), QStringLiteral("Rows"));
        QCOMPARE(cells.at(0)->accessibleDescription(), QStringLiteral("42"));

        auto* label = cells.at(1)->findChild<QLabel*>(QStringLiteral("metricLabel"));
        auto* value = cells.at(1)->findChild<QLabel*>(QStringLiteral("metricValue"));
        QCOMPARE(label->text(), isolatedPluginLines(hostile));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(value->text(), QStringLiteral("-9223372036854775808"));
        QCOMPARE(value->textFormat(), Qt::PlainText);
        QVERIFY(value->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The tip escapes the markup it quotes.
        QVERIFY(!cells.at(1)->toolTip().contains(QStringLiteral("<b>")));

        // A long label wraps within 160 points and is cut after its second line.
        auto* longLabel = cells.at(2)->findChild<QLabel*>(QStringLiteral("metricLabel"));
        QVERIFY(longLabel->width() <= 160);
        // A reference label with two short lines in the same font gives the expected height, so
        // the check does not depend on the font of the machine.
        QLabel twoLines(QStringLiteral("first\nsecond"));
        twoLines.setFont(longLabel->font());
        twoLines.setWordWrap(true);
        QCOMPARE(longLabel->height(), twoLines.heightForWidth(160));
        // The height the whole text would need is greater than the height given, which proves that
        // this label really is cut and does not just happen to fit two lines.
        QVERIFY(longLabel->heightForWidth(longLabel->width()) > longLabel->height());
        QVERIFY(longLabel->wordWrap());

        // The cells are looked for at once, with no event loop in between, so they must have left
        // the view by the time setMetrics returns.
        view.setMetrics({});
        QVERIFY(view.findChildren<QWidget*>(QStringLiteral("metricCell")).isEmpty());
    }

    void screenshotOfAResultWithMetrics() {
        QWidget window;
        window.resize(720, 360);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(12);
        // The widgets are made without a parent. Adding them to the layout hands them to the
        // window, which deletes them when the test ends.
        layout->addWidget(new PluginInspectorMetricsView(
            {{QStringLiteral("rows"), QStringLiteral("Rows"), QStringLiteral("200")},
             {QStringLiteral("total"), QStringLiteral("Total amount & <b>tax</b>"), QStringLiteral("9007199254740993")},
             {QStringLiteral("nulls"), QStringLiteral("Missing e-mail addresses among the customers of this year"),
              QStringLiteral("-3")}}));
        auto* result = new PluginInspectorResultView();
        PluginQueryResult table = rows(names({"id", "name", "photo", "note"}), 200, true);
        for (QList<PluginSQLValue>& row : table.rows) {
            // The bytes are shown as they stand, cut to 80 of the 120 characters. Encoding them
            // here would turn "QQQ" into "UVFR", so the expected run of Q shows that the cell
            // takes them as base64 text already.
            row[2] = PluginSQLValue{QStringLiteral("blob"), QByteArray(120, 'Q')};
            row[3] = PluginSQLValue{QStringLiteral("null"), std::nullopt};
        }
        result->setResult(table);
        // The stretch of 1 gives the spare height to the result, while the metrics keep the height
        // they ask for.
        layout->addWidget(result, 1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(result->table()->model()->index(0, 3).data().toString(), QStringLiteral("NULL"));
        QCOMPARE(result->table()->model()->index(0, 2).data().toString(),
                 QStringLiteral("BLOB (base64): ") + QString(80, u'Q'));
        test::saveScreenshots(&window, QStringLiteral("plugin-result-metrics.png"));
    }
};

// A class with Q_OBJECT defined in a source file needs its generated moc code included below it.
ORVIK_QTEST_MAIN(PluginInspectorResultViewTest)
#include "tst_plugininspectorresultview.moc"
