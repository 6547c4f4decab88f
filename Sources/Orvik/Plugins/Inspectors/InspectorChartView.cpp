/*
 * Draws a plugin's chart as horizontal bars and swaps the drawing for a table of exact values on
 * request. The constructor builds the drawing once, if there are points, and then calls present,
 * which decides from showValues_ and the points what is visible. The table is made when first
 * asked for and kept after that. The buttons and callers in code both go through setShowsValues,
 * and a palette change that turns the look dark or light gives the drawing a new theme.
 */
#include "Orvik/Plugins/Inspectors/InspectorChartView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Inspectors/ChartTitleRow.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QButtonGroup>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QHBoxLayout>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace orvik {

namespace {

QToolButton* presentationButton(QWidget* parent, const QString& text) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setCheckable(true);
    button->setAutoRaise(false);
    // Both buttons expand, so together they fill the fixed width of the picker.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

} // namespace

PluginInspectorChartView::PluginInspectorChartView(PluginInspectorChart chart, QWidget* parent)
    : QWidget(parent), chart_(std::move(chart)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("chartPresentation"));
    picker->setAccessibleName(QStringLiteral("Chart presentation"));
    picker->setFixedWidth(160);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    chartButton_ = presentationButton(picker, QStringLiteral("Chart"));
    valuesButton_ = presentationButton(picker, QStringLiteral("Values"));
    pickerRow->addWidget(chartButton_);
    pickerRow->addWidget(valuesButton_);
    auto* choices = new QButtonGroup(picker);
    choices->setExclusive(true);
    choices->addButton(chartButton_);
    choices->addButton(valuesButton_);
    chartButton_->setChecked(true);
    // One connection is enough: the group is exclusive, so choosing "Chart" unchecks "Values", and
    // its toggled(false) arrives here as well.
    connect(valuesButton_, &QAbstractButton::toggled, this, &PluginInspectorChartView::setShowsValues);
    layout->addLayout(chartTitleRow(this, chart_.title, picker, 2, Qt::AlignVCenter));

    empty_ = new QLabel(this);
    empty_->setObjectName(QStringLiteral("noCategories"));
    setPlainLabel(empty_, QStringLiteral("No categories to display."));
    empty_->setForegroundRole(QPalette::PlaceholderText);
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(empty_, 1);

    // Without points chartPage_ and chartView_ stay null; present and followLook return before
    // they would use them.
    if (!chart_.points.isEmpty())
        buildChart();
    present();
}

void PluginInspectorChartView::buildChart() {
    chartPage_ = new QWidget(this);
    auto* page = new QVBoxLayout(chartPage_);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(4);

    // The chart takes ownership of the series and axes added to it, and the view below takes the
    // chart, so they all go with chartPage_.
    auto* chart = new QChart;
    darkLook_ = isDarkLook(palette());
    chart->setTheme(darkLook_ ? QChart::ChartThemeDark : QChart::ChartThemeLight);
    chart->legend()->hide();
    auto* set = new QBarSet(QStringLiteral("Value"));
    // Starting at 1 keeps the axis from shrinking to the empty range 0 to 0. Values 3 and 12 give
    // a top of 12; zeros alone leave it at 1.
    double top = 1;
    QStringList labels;
    QStringList pairs;
    bool allZero = true;
    // This pass keeps the plugin's order for the spoken description. Zero is recognised by the
    // exact text "0", not by the approximate number that is plotted.
    for (const PluginInspectorChart::Point& point : chart_.points) {
        pairs.append(point.label + QStringLiteral(": ") + point.value);
        allZero = allZero && point.value == u"0";
    }
    // A vertical category axis counts upwards from the bottom; the bars go in from the last, so
    // the first category sits at the top, where reading starts. (The axis's own reversal is not
    // followed by bars.)
    for (auto point = chart_.points.crbegin(); point != chart_.points.crend(); ++point) {
        // Bar and label are appended in the same step, so both lists share one index: points A, B,
        // C become C, B, A in each, and C lands at the bottom.
        const double length = plottedNumber(point->value);
        set->append(length);
        top = std::max(top, length);
        labels.append(point->label);
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    chart->addSeries(series);
    auto* values = new QValueAxis;
    values->setTitleText(QStringLiteral("Value"));
    values->setRange(0, top);
    auto* categories = new QBarCategoryAxis;
    categories->setTitleText(QStringLiteral("Category"));
    chart->addAxis(values, Qt::AlignBottom);
    chart->addAxis(categories, Qt::AlignLeft);
    // Before the bars are attached, which would fill an empty axis with numbers of its own.
    categories->append(chartCategoryLabels(labels, categories->labelsFont()));
    series->attachAxis(values);
    series->attachAxis(categories);

    chartView_ = new QChartView(chart, chartPage_);
    chartView_->setRenderHint(QPainter::Antialiasing);
    chartView_->setMinimumHeight(200);
    // A chart's bars are no widgets of their own: the view tells each category and its exact value.
    chartView_->setAccessibleName(chart_.title);
    chartView_->setAccessibleDescription(pairs.join(u'\n'));
    page->addWidget(chartView_, 1);

    if (allZero) {
        allZero_ = captionLabel(chartPage_, true, QStringLiteral("All values are zero."));
        allZero_->setObjectName(QStringLiteral("allValuesZero"));
        page->addWidget(allZero_);
    }
    auto* note = captionLabel(
        chartPage_, true, QStringLiteral("Bar lengths and axis ticks are approximate. Values shows exact integers."));
    note->setObjectName(QStringLiteral("approximateNote"));
    page->addWidget(note);
    // The cast relies on the constructor having installed a QVBoxLayout before it calls this
    // method.
    static_cast<QVBoxLayout*>(layout())->addWidget(chartPage_, 1);
}

// Changes the mode from a button or from code and emits the signal once per real change. The new
// value is stored before setChecked, since that toggles the "Values" button and calls this method
// again. Going from chart to values, the inner call finds showValues_ already true and returns,
// and the outer one goes on to present and emit.
void PluginInspectorChartView::setShowsValues(bool values) {
    if (values == showValues_)
        return;
    showValues_ = values;
    (values ? valuesButton_ : chartButton_)->setChecked(true);
    present();
    Q_EMIT showsValuesChanged(values);
}

// Sets visibility from the current state, so it may be repeated freely. With no points the note
// stays in both modes and no table is made.
void PluginInspectorChartView::present() {
    const bool none = chart_.points.isEmpty();
    empty_->setVisible(none);
    if (none)
        return;
    if (showValues_ && !valuesTable_) {
        valuesTable_ = new PluginInspectorTable(this);
        valuesTable_->setAccessibleName(QStringLiteral("Exact values"));
        valuesTable_->setResult(chart_.valuesTable());
        static_cast<QVBoxLayout*>(layout())->addWidget(valuesTable_, 1);
    }
    // Until "Values" is first chosen there is no table to hide.
    if (valuesTable_)
        valuesTable_->setVisible(showValues_);
    chartPage_->setVisible(!showValues_);
}

void PluginInspectorChartView::followLook() {
    // Many palette changes keep the look dark or light as it was; the theme is set again just when
    // that flips. Events that arrive before the drawing exists stop at the null check.
    if (!chartView_ || isDarkLook(palette()) == darkLook_)
        return;
    darkLook_ = !darkLook_;
    chartView_->chart()->setTheme(darkLook_ ? QChart::ChartThemeDark : QChart::ChartThemeLight);
}

void PluginInspectorChartView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        followLook();
}

} // namespace orvik
