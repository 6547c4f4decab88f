#pragma once

#include "OrvikCore/Plugins/Package/PluginInspectorMetric.h"

#include <QList>
#include <QWidget>

namespace orvik {

// A row of exact figures: one cell per metric, in order, sharing the row's width. A cell shows
// the label (caption, quieter, at most two lines within 160 points) over the value (fixed pitch,
// selectable), both as plain text, and names both in its tool tip "label: value".
class PluginInspectorMetricsView : public QWidget {
    Q_OBJECT
public:
    explicit PluginInspectorMetricsView(const QList<PluginInspectorMetric>& metrics = {}, QWidget* parent = nullptr);

    // Shows `metrics`; the cells are made again only when the metrics differ.
    void setMetrics(const QList<PluginInspectorMetric>& metrics);
    const QList<PluginInspectorMetric>& metrics() const { return metrics_; }

private:
    QWidget* makeCell(const PluginInspectorMetric& metric);

    QList<PluginInspectorMetric> metrics_;
    QList<QWidget*> cells_;
};

} // namespace orvik
