/*
 * Builds the title row over a chart and returns it without a parent, so the caller must add it to
 * a layout.
 */
#include "Orvik/Plugins/Inspectors/ChartTitleRow.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QHBoxLayout>
#include <QLabel>

namespace orvik {

QHBoxLayout* chartTitleRow(QWidget* chart, const QString& title, QWidget* control, std::optional<int> lines,
                           Qt::Alignment alignment) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* label = new QLabel(chart);
    label->setObjectName(QStringLiteral("chartTitle"));
    setPlainLabel(label, isolatedPluginLines(title));
    label->setFont(headlineFont(label->font()));
    label->setWordWrap(true);
    if (lines)
        limitLines(label, *lines);
    // Stretch 1 against 0 gives the spare width to the title and keeps the control at the end.
    row->addWidget(label, 1, alignment);
    row->addWidget(control, 0, alignment);
    return row;
}

} // namespace orvik
