/*
 * Lays out metrics as a row of cells, each a label over its value. The constructor installs the
 * row layout before calling setMetrics, which fetches it back through layout(). A change of
 * metrics discards the old cells and has makeCell build new ones, so no cell is ever updated in
 * place.
 */
#include "Orvik/Plugins/Inspectors/InspectorMetricsView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace orvik {

namespace {

constexpr int cellSpacing = 12;
constexpr int lineSpacing = 4;
constexpr int labelWidth = 160;
constexpr int labelLines = 2;

} // namespace

PluginInspectorMetricsView::PluginInspectorMetricsView(const QList<PluginInspectorMetric>& metrics, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(cellSpacing);
    setMetrics(metrics);
}

void PluginInspectorMetricsView::setMetrics(const QList<PluginInspectorMetric>& metrics) {
    // Equal metrics keep the existing cells, and with them any text the user has selected in a
    // value. While there are no cells the comparison is skipped and the list is built.
    if (!cells_.isEmpty() && metrics == metrics_)
        return;
    metrics_ = metrics;
    // Deleting a widget also takes it out of its layout, so the row is empty before new cells go
    // in; the list is cleared next because its pointers now dangle.
    qDeleteAll(cells_);
    cells_.clear();
    auto* row = static_cast<QHBoxLayout*>(layout());
    for (const PluginInspectorMetric& metric : metrics_) {
        QWidget* cell = makeCell(metric);
        // Cells share the row's width and sit at its top.
        row->addWidget(cell, 1, Qt::AlignTop);
        cells_.append(cell);
    }
}

QWidget* PluginInspectorMetricsView::makeCell(const PluginInspectorMetric& metric) {
    auto* cell = new QWidget(this);
    cell->setObjectName(QStringLiteral("metricCell"));
    cell->setProperty("metricID", metric.id);
    cell->setAccessibleName(metric.label);
    cell->setAccessibleDescription(metric.value);
    setPlainToolTip(cell, isolatedPluginText(metric.label) + QStringLiteral(": ") + isolatedPluginText(metric.value));

    auto* lines = new QVBoxLayout(cell);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(lineSpacing);

    QLabel* label = captionLabel(cell, true, isolatedPluginLines(metric.label));
    label->setObjectName(QStringLiteral("metricLabel"));
    label->setMaximumWidth(labelWidth);
    limitLines(label, labelLines);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // As wide as the cell allows up to 160 points, so it wraps at that width and not at the
    // narrower one a wrapping label proposes for itself.
    lines->addWidget(label);

    auto* value = new QLabel(cell);
    value->setObjectName(QStringLiteral("metricValue"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font brings its own size; taking the label's keeps the figure as large as
    // the surrounding text.
    fixed.setPointSizeF(value->font().pointSizeF());
    value->setFont(fixed);
    setPlainLabel(value, metric.value);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lines->addWidget(value, 0, Qt::AlignLeft);
    return cell;
}

} // namespace orvik
