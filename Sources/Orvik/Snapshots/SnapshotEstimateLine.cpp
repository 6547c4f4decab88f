/*
 * Formats a snapshot estimate in the default locale and ties the label's visibility to whether
 * there is one.
 */
#include "Orvik/Snapshots/SnapshotEstimateLine.h"

#include <QLabel>
#include <QLocale>

namespace orvik {

void showSnapshotEstimate(QLabel* line, const QString& lead, const std::optional<SnapshotEstimate>& estimate) {
    if (estimate) {
        QString text = lead + QLocale().formattedDataSize(estimate->bytes);
        // Unknown free space drops only this second part; the size still shows.
        if (estimate->availableBytes)
            text += QStringLiteral(" \u00b7 ") + QLocale().formattedDataSize(*estimate->availableBytes) +
                    QStringLiteral(" available");
        line->setText(text);
        line->show();
    } else {
        line->clear();
        line->hide();
    }
}

} // namespace orvik
