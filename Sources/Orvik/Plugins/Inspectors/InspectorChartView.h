#pragma once

#include "OrvikCore/Plugins/Package/PluginChart.h"

#include <QWidget>

class QAbstractButton;
class QBarCategoryAxis;
class QChart;
class QChartView;
class QLabel;
class QValueAxis;

namespace orvik {

class PluginInspectorTable;

// The bar chart that may come with a table or tabs inspection: one horizontal bar per category in
// order, on a value scale from 0 to the largest value (at least 1). The values are exact 64-bit
// integers that a chart can only draw approximately, so "Values" shows them in a table instead.
// Each view starts on "Chart".
class PluginInspectorChartView : public QWidget {
    Q_OBJECT
public:
    explicit PluginInspectorChartView(PluginInspectorChart chart, QWidget* parent = nullptr);

    const PluginInspectorChart& chart() const { return chart_; }

    // True while the exact values are shown in place of the chart.
    bool showsValues() const { return showValues_; }
    void setShowsValues(bool values);

    // The drawing; null when the chart has no categories.
    QChartView* chartView() const { return chartView_; }
    // The exact values; null until "Values" is first chosen.
    PluginInspectorTable* valuesTable() const { return valuesTable_; }

Q_SIGNALS:
    void showsValuesChanged(bool values);

protected:
    void changeEvent(QEvent* event) override;

private:
    void buildChart();
    void followLook();
    void present();

    PluginInspectorChart chart_;
    bool showValues_ = false;
    QAbstractButton* chartButton_;
    QAbstractButton* valuesButton_;
    QLabel* empty_;
    QWidget* chartPage_ = nullptr;
    QChartView* chartView_ = nullptr;
    QLabel* allZero_ = nullptr;
    PluginInspectorTable* valuesTable_ = nullptr;
    bool darkLook_ = false;
};

} // namespace orvik
