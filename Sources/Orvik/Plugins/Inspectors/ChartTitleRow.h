#pragma once

#include <QString>
#include <Qt>

#include <optional>

class QHBoxLayout;
class QWidget;

namespace orvik {

// The row over a chart: its title ("chartTitle"), the plugin's text isolated line by line, in the
// headline font and wrapping (within `lines` lines when given), beside `control`, the chart's
// choice of presentation, at the trailing edge; both placed in the row by `alignment`.
QHBoxLayout* chartTitleRow(QWidget* chart, const QString& title, QWidget* control,
                           std::optional<int> lines = std::nullopt, Qt::Alignment alignment = {});

} // namespace orvik
