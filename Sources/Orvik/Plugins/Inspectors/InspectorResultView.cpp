/*
 * Keeps a result table and a no-rows panel in one layout with equal stretch, and each call to
 * `setResult` shows exactly one of them. The caption comes last without stretch, so it stays below
 * whichever part is visible.
 */
#include "Orvik/Plugins/Inspectors/InspectorResultView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvik {

namespace {

constexpr int partSpacing = 8;
constexpr int tableMinimumHeight = 120;

} // namespace

PluginInspectorResultView::PluginInspectorResultView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(partSpacing);

    table_ = new PluginInspectorTable(this);
    table_->setObjectName(QStringLiteral("resultTable"));
    table_->setMinimumHeight(tableMinimumHeight);
    layout->addWidget(table_, 1);

    noRows_ = new QWidget(this);
    noRows_->setObjectName(QStringLiteral("resultNoRows"));
    auto* noRowsLayout = new QVBoxLayout(noRows_);
    noRowsLayout->setContentsMargins(0, 0, 0, 0);
    auto* noRowsText = new QLabel(QStringLiteral("No matching results."), noRows_);
    noRowsText->setObjectName(QStringLiteral("resultNoRowsText"));
    noRowsText->setTextFormat(Qt::PlainText);
    noRowsText->setForegroundRole(QPalette::PlaceholderText);
    noRowsLayout->addWidget(noRowsText);
    // The count below stays at the bottom of the height offered.
    noRowsLayout->addStretch(1);
    layout->addWidget(noRows_, 1);

    caption_ = captionLabel(this, true);
    caption_->setObjectName(QStringLiteral("resultCaption"));
    layout->addWidget(caption_);

    // Starts from a default result, so the table, the panel and the caption agree before the first
    // answer arrives: with no rows in it, the panel shows instead of the table.
    setResult(PluginQueryResult{});
}

void PluginInspectorResultView::setResult(const PluginQueryResult& result) {
    table_->setResult(result);
    const bool hasRows = !result.rows.isEmpty();
    table_->setVisible(hasRows);
    noRows_->setVisible(!hasRows);
    caption_->setText(caption(result));
}

// The count is of the rows received, not of all that matched: 200 rows with `truncated` set give
// "200 rows shown · Results limited", and an empty complete result gives "0 rows returned".
QString PluginInspectorResultView::caption(const PluginQueryResult& result) {
    const QString count = QString::number(result.rows.size());
    return result.truncated ? count + QStringLiteral(" rows shown · Results limited")
                            : count + QStringLiteral(" rows returned");
}

} // namespace orvik
