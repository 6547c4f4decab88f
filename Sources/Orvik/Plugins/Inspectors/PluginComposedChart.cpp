#include "Orvik/Plugins/Inspectors/PluginComposedChart.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Inspectors/ChartTitleRow.h"
#include "OrvikCore/Foundation/Numbers.h"

#include <QAreaSeries>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPieSeries>
#include <QPieSlice>
#include <QScatterSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace orvik {

namespace {

const QString defaultSeries = QStringLiteral("Values");

QString seriesOf(const PluginChart::Point& point) { return point.series.value_or(defaultSeries); }

// The texts in the order of their first appearance, each with its place in that order.
struct FirstSeen {
    QStringList order;
    QHash<QString, int> place;

    int add(const QString& text) {
        const auto found = place.constFind(text);
        if (found != place.constEnd())
            return *found;
        place.insert(text, static_cast<int>(order.size()));
        order.append(text);
        return static_cast<int>(order.size() - 1);
    }
};

// Sets `axis` to cover every value (and zero, when asked) with round ticks and a little room, so
// that no mark sits on the frame; zero stays the end it is. A value axis that several series share
// keeps the range of the first one attached, which would cut off the others.
void cover(QValueAxis* axis, const QList<double>& values, bool withZero) {
    double low = withZero || values.isEmpty() ? 0.0 : values.front();
    double high = low;
    for (const double value : values) {
        low = std::min(low, value);
        high = std::max(high, value);
    }
    if (low == high) {
        if (!withZero)
            low -= 1;
        high += 1;
    }
    const double room = (high - low) * 0.05;
    if (low != 0)
        low -= room;
    if (high != 0)
        high += room;
    axis->setRange(low, high);
    axis->applyNiceNumbers();
}

// Each point as "X: value", in supplied order.
QStringList pointTexts(const PluginChart& data) {
    QStringList pairs;
    for (const PluginChart::Point& point : data.points)
        pairs.append(point.x + QStringLiteral(": ") + point.y);
    return pairs;
}

// Adds the sectors of a pie or donut, one per point; each slice notes in `sameColourAs` the first
// slice of its X, or -1 where it is that first one. Returns the series.
QPieSeries* addPie(QChart* chart, const PluginChart& data, QList<int>& sameColourAs) {
    auto* pie = new QPieSeries;
    QHash<QString, int> firstSlice;
    for (const PluginChart::Point& point : data.points) {
        // A sector cannot be negative: one is drawn empty, while the exact values show it.
        pie->append(chartText(point.x), std::max(0.0, plottedNumber(point.y)));
        const auto first = firstSlice.constFind(point.x);
        sameColourAs.append(first == firstSlice.constEnd() ? -1 : *first);
        if (first == firstSlice.constEnd())
            firstSlice.insert(point.x, static_cast<int>(sameColourAs.size() - 1));
    }
    chart->addSeries(pie);
    // Qt measures both radii against the plot area; the hole is a share of the pie's own radius.
    pie->setHoleSize(data.type == u"donut" ? pie->pieSize() * PluginComposedChart::donutHole : 0.0);
    return pie;
}

// Adds one scatter series per series name, placed by numeric X on value axes that cover them all.
void addScatter(QChart* chart, const PluginChart& data) {
    FirstSeen names;
    QList<QScatterSeries*> groups;
    auto* x = new QValueAxis;
    auto* y = new QValueAxis;
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    for (const PluginChart::Point& point : data.points) {
        const int group = names.add(seriesOf(point));
        if (group == groups.size()) {
            auto* series = new QScatterSeries;
            series->setName(chartText(seriesOf(point)));
            groups.append(series);
        }
        groups[group]->append(plottedNumber(point.x), plottedNumber(point.y));
    }
    QList<double> across;
    QList<double> up;
    for (QScatterSeries* series : groups) {
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
        for (const QPointF& point : series->points()) {
            across.append(point.x());
            up.append(point.y());
        }
    }
    cover(x, across, false);
    cover(y, up, false);
}

// Adds one line (or, for an area chart, one area) per series name over the category axis `x`.
void addLines(QChart* chart, const PluginChart& data, const FirstSeen& categories, const FirstSeen& names,
              QBarCategoryAxis* x, QValueAxis* y) {
    QList<QLineSeries*> lines;
    for (qsizetype index = 0; index < names.order.size(); ++index)
        lines.append(new QLineSeries);
    for (const PluginChart::Point& point : data.points)
        lines[names.place.value(seriesOf(point))]->append(categories.place.value(point.x), plottedNumber(point.y));
    for (qsizetype index = 0; index < lines.size(); ++index) {
        QAbstractSeries* series = lines[index];
        if (data.type == u"area") {
            series = new QAreaSeries(lines[index]);
            lines[index]->setParent(series); // an area does not own its bound
            series->setOpacity(0.7);         // so an area in front leaves the ones behind seen
        } else {
            lines[index]->setPointsVisible(true);
        }
        series->setName(chartText(names.order[index]));
        chart->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }
}

// Adds the bars over the category axis `x`: one set per series; a point whose series already has
// a value in its category is drawn by a set of its own, coloured as its series and left out of the
// legend. Each set notes in `sameColourAs` the set whose colour it takes (-1: its own). Returns
// the series.
QBarSeries* addBars(QChart* chart, const PluginChart& data, const FirstSeen& categories, const FirstSeen& names,
                    QBarCategoryAxis* x, QValueAxis* y, QList<int>& sameColourAs) {
    const auto count = categories.order.size();
    QList<QBarSet*> sets;
    for (const QString& name : names.order) {
        sets.append(new QBarSet(chartText(name)));
        sets.back()->append(QList<qreal>(count, 0.0));
        sameColourAs.append(-1);
    }
    QHash<QString, QList<int>> layers; // the sets of each series, first its own
    for (qsizetype index = 0; index < names.order.size(); ++index)
        layers[names.order[index]].append(static_cast<int>(index));
    QHash<QPair<QString, QString>, int> placed;
    for (const PluginChart::Point& point : data.points) {
        const QString name = seriesOf(point);
        const int layer = placed[{name, point.x}]++;
        QList<int>& own = layers[name];
        if (layer == own.size()) {
            sets.append(new QBarSet(chartText(name)));
            sets.back()->append(QList<qreal>(count, 0.0));
            sameColourAs.append(own.front());
            own.append(static_cast<int>(sets.size() - 1));
        }
        sets[own[layer]]->replace(categories.place.value(point.x), plottedNumber(point.y));
    }
    auto* bars = new QBarSeries;
    bars->append(sets);
    chart->addSeries(bars);
    bars->attachAxis(x);
    bars->attachAxis(y);
    return bars;
}

// Adds a bar, line or area chart: categories in the order their first point gives them, heights
// on a value axis that covers zero. Returns the bars, or null for lines and areas.
QBarSeries* addCategorised(QChart* chart, const PluginChart& data, QList<int>& sameColourAs) {
    FirstSeen categories;
    FirstSeen names;
    for (const PluginChart::Point& point : data.points) {
        categories.add(point.x);
        names.add(seriesOf(point));
    }
    auto* x = new QBarCategoryAxis;
    auto* y = new QValueAxis;
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // Before any bars are attached, which would fill an empty axis with numbers of its own.
    x->append(chartCategoryLabels(categories.order, x->labelsFont()));
    QBarSeries* bars = nullptr;
    if (data.type == u"line" || data.type == u"area")
        addLines(chart, data, categories, names, x, y);
    else
        bars = addBars(chart, data, categories, names, x, y, sameColourAs);
    QList<double> heights;
    for (const PluginChart::Point& point : data.points)
        heights.append(plottedNumber(point.y));
    cover(y, heights, true);
    return bars;
}

} // namespace

PluginComposedChart::PluginComposedChart(PluginChart chart, bool values, QWidget* parent)
    : QWidget(parent), chart_(std::move(chart)), values_(values) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    exactValues_ = new QCheckBox(QStringLiteral("Exact values"), this);
    exactValues_->setChecked(values_);
    connect(exactValues_, &QCheckBox::toggled, this, &PluginComposedChart::setShowsValues);
    layout->addLayout(chartTitleRow(this, chart_.title, exactValues_));

    if (hasNothingToPlot(chart_)) {
        nothing_ = new QLabel(this);
        nothing_->setObjectName(QStringLiteral("nothingToPlot"));
        setPlainLabel(nothing_, QStringLiteral("No nonzero data to plot."));
        nothing_->setForegroundRole(QPalette::PlaceholderText);
        nothing_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(nothing_, 1);
    } else {
        buildChart();
    }

    auto* caption =
        captionLabel(this, true,
                     QStringLiteral("Categories follow supplied order; scatter uses numeric X. Chart geometry is "
                                    "approximate. Exact values preserves supplied decimal strings."));
    caption->setObjectName(QStringLiteral("chartCaption"));
    layout->addWidget(caption);
    present();
}

bool PluginComposedChart::hasNothingToPlot(const PluginChart& chart) {
    if (chart.points.isEmpty())
        return true;
    if (chart.type != u"pie" && chart.type != u"donut")
        return false;
    for (const PluginChart::Point& point : chart.points) {
        const std::optional<double> value = parseReal(point.y);
        if (!value || *value != 0)
            return false;
    }
    return true;
}

void PluginComposedChart::buildChart() {
    auto* chart = new QChart;
    darkLook_ = isDarkLook(palette());
    chart->setTheme(darkLook_ ? QChart::ChartThemeDark : QChart::ChartThemeLight);
    const QString& type = chart_.type;
    if (type == u"pie" || type == u"donut")
        grouped_ = addPie(chart, chart_, sameColourAs_);
    else if (type == u"scatter")
        addScatter(chart, chart_);
    else
        grouped_ = addCategorised(chart, chart_, sameColourAs_);
    showChart(chart);
}

void PluginComposedChart::showChart(QChart* chart) {
    chartView_ = new QChartView(chart, this);
    chartView_->setRenderHint(QPainter::Antialiasing);
    chartView_->setMinimumHeight(220);
    // Marks are no widgets of their own: the view names the chart and tells each point's X and
    // its value as supplied.
    chartView_->setAccessibleName(chart_.title);
    chartView_->setAccessibleDescription(pointTexts(chart_).join(u'\n'));
    static_cast<QVBoxLayout*>(layout())->addWidget(chartView_, 1);
    groupColours();
}

void PluginComposedChart::groupColours() {
    if (!grouped_)
        return;
    const QList<QLegendMarker*> markers = chartView_->chart()->legend()->markers(grouped_);
    if (auto* pie = qobject_cast<QPieSeries*>(grouped_)) {
        const QList<QPieSlice*> slices = pie->slices();
        for (qsizetype index = 0; index < slices.size() && index < sameColourAs_.size(); ++index) {
            const int first = sameColourAs_[index];
            if (first < 0)
                continue;
            slices[index]->setColor(slices[first]->color());
            slices[index]->setBorderColor(slices[first]->borderColor());
            if (index < markers.size())
                markers[index]->setVisible(false);
        }
    } else if (auto* bars = qobject_cast<QBarSeries*>(grouped_)) {
        const QList<QBarSet*> sets = bars->barSets();
        for (qsizetype index = 0; index < sets.size() && index < sameColourAs_.size(); ++index) {
            const int first = sameColourAs_[index];
            if (first < 0)
                continue;
            sets[index]->setColor(sets[first]->color());
            sets[index]->setBorderColor(sets[first]->borderColor());
            if (index < markers.size())
                markers[index]->setVisible(false);
        }
    }
}

void PluginComposedChart::setShowsValues(bool values) {
    if (values == values_)
        return;
    values_ = values;
    exactValues_->setChecked(values);
    present();
    Q_EMIT showsValuesChanged(values);
}

void PluginComposedChart::present() {
    if (values_ && !valuesTable_) {
        valuesTable_ = new PluginInspectorTable(this);
        valuesTable_->setAccessibleName(QStringLiteral("Exact values"));
        valuesTable_->setResult(chart_.values());
        // Above the caption, which stays last.
        auto* column = static_cast<QVBoxLayout*>(layout());
        column->insertWidget(column->count() - 1, valuesTable_, 1);
    }
    if (valuesTable_)
        valuesTable_->setVisible(values_);
    if (nothing_)
        nothing_->setVisible(!values_);
    if (chartView_)
        chartView_->setVisible(!values_);
}

void PluginComposedChart::followLook() {
    if (!chartView_ || isDarkLook(palette()) == darkLook_)
        return;
    darkLook_ = !darkLook_;
    chartView_->chart()->setTheme(darkLook_ ? QChart::ChartThemeDark : QChart::ChartThemeLight);
    groupColours();
}

void PluginComposedChart::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        followLook();
}

} // namespace orvik
