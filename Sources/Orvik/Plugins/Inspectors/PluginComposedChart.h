#pragma once

#include "OrvikCore/Plugins/Package/PluginChart.h"

#include <QWidget>

class QAbstractSeries;
class QChart;
class QChartView;
class QCheckBox;
class QLabel;

namespace orvik {

class PluginInspectorTable;

// The chart of a page's "chart" component: bars, lines, areas, points or sectors, one mark per
// point in supplied order, categories in the order their first point gives them; scatter charts
// place X by number. The drawing works with doubles, so "Exact values" shows the points' texts
// as supplied instead.
class PluginComposedChart : public QWidget {
    Q_OBJECT
public:
    PluginComposedChart(PluginChart chart, bool values, QWidget* parent = nullptr);

    const PluginChart& chart() const { return chart_; }

    // True while the exact values are shown in place of the chart.
    bool showsValues() const { return values_; }
    void setShowsValues(bool values);

    // The drawing; null when there is nothing to plot.
    QChartView* chartView() const { return chartView_; }
    // The exact values; null until they are first shown.
    PluginInspectorTable* valuesTable() const { return valuesTable_; }

    // True when the chart shows "No nonzero data to plot." in place of a drawing: it has no points,
    // or it is a pie or donut whose values all read as zero.
    static bool hasNothingToPlot(const PluginChart& chart);
    // The share of the outer radius that a donut leaves open.
    static constexpr double donutHole = 0.55;

Q_SIGNALS:
    void showsValuesChanged(bool values);

protected:
    void changeEvent(QEvent* event) override;

private:
    // Builds the chart of the component's type and shows it.
    void buildChart();
    // Shows `chart` in the chart view below the title row, its sets or slices coloured by group.
    void showChart(QChart* chart);
    void followLook();
    void groupColours();
    void present();

    PluginChart chart_;
    bool values_;
    QCheckBox* exactValues_;
    QLabel* nothing_ = nullptr;
    QChartView* chartView_ = nullptr;
    PluginInspectorTable* valuesTable_ = nullptr;
    // The series whose bars or sectors share colours by group, and for each of its sets or
    // slices the one whose colour it takes (-1: its own).
    QAbstractSeries* grouped_ = nullptr;
    QList<int> sameColourAs_;
    bool darkLook_ = false;
};

} // namespace orvik
