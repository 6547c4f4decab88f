/*
 * Mirrors the model's published state in labels that are built once by the constructor. The
 * model's signals carry no data, so each slot reads the current values again: a new review
 * rebuilds the change lines from scratch, while status and error changes share one slot. Nothing
 * here writes to the model. The text of the changes block is kept only in its labels, and
 * changesText() reads it back from them.
 */
#include "Orvik/Transfer/ChangeReviewView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Transfer/GuidedChangeModel.h"

#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace orvik {

namespace {

// Three values give two separators; an empty list gives an empty string.
QString joinedDisplays(const QList<SQLiteValue>& values) {
    QStringList texts;
    texts.reserve(values.size());
    for (const SQLiteValue& value : values)
        texts.append(value.display());
    return texts.join(QStringLiteral(" | "));
}

} // namespace

ChangeReviewView::ChangeReviewView(GuidedChangeModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("changeReview"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("reviewSummary"));
    summary_->setTextFormat(Qt::PlainText);
    layout->addWidget(summary_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("reviewChanges"));
    scroll_->setFixedHeight(190);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lets the scroll area resize `lines_` to its layout as lines come and go with each review.
    scroll_->setWidgetResizable(true);
    lines_ = new QWidget(scroll_);
    linesLayout_ = new QVBoxLayout(lines_);
    linesLayout_->setSpacing(10);
    linesLayout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll_->setWidget(lines_);
    layout->addWidget(scroll_);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("reviewStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    layout->addWidget(status_);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("reviewError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    markAsError(error_);
    layout->addWidget(error_);

    connect(&model_, &GuidedChangeModel::reviewChanged, this, &ChangeReviewView::showReview);
    connect(&model_, &GuidedChangeModel::statusChanged, this, &ChangeReviewView::showStatus);
    connect(&model_, &GuidedChangeModel::errorChanged, this, &ChangeReviewView::showStatus);
    // The signals only tell of later changes, so what the model already holds is drawn here.
    showReview();
    showStatus();
}

void ChangeReviewView::showReview() {
    // takeAt() hands over the layout item but not its widget, so both are deleted. Deleting the
    // label at once also keeps changesText() from finding old lines among the children.
    while (QLayoutItem* item = linesLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::optional<ChangeReview>& review = model_.review();
    summary_->setVisible(review.has_value());
    scroll_->setVisible(review.has_value());
    if (!review) {
        summary_->clear();
        return;
    }
    // The error count is fixed text: the model publishes a review only when its preparation ended
    // without an exception.
    summary_->setText(QString::number(review->scanned) + QStringLiteral(" rows in scope \u00b7 ") +
                      QString::number(review->inserted) + QStringLiteral(" insert \u00b7 ") +
                      QString::number(review->updated) + QStringLiteral(" update \u00b7 ") +
                      QString::number(review->unchanged) + QStringLiteral(" unchanged/skipped \u00b7 0 errors"));

    const QFont font = monospacedCaptionFont();
    const auto addLine = [&](const QString& text, bool bold) {
        auto* line = new QLabel(text, lines_);
        // Cell text such as "<b>x</b>" must appear as typed; a label's default format could render
        // it as markup.
        line->setTextFormat(Qt::PlainText);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setFont(bold ? headlineFont(font) : font);
        linesLayout_->addWidget(line);
    };
    addLine(review->columns.join(QStringLiteral(" | ")), true);
    for (const ChangePreview& entry : review->preview) {
        addLine(QStringLiteral("Before: ") +
                    (entry.before ? joinedDisplays(*entry.before) : QStringLiteral("Absent row")),
                false);
        const QList<SQLiteValue> after = entry.after.value_or(QList<SQLiteValue>());
        // Columns and values are paired up to the shorter list, so an entry without an after state
        // gives zero pairs and a bare "After:" line.
        const qsizetype pairs = std::min(entry.afterColumns.size(), after.size());
        QStringList shown;
        for (qsizetype i = 0; i < pairs; ++i)
            shown.append(entry.afterColumns.at(i) + QStringLiteral(": ") + after.at(i).display());
        addLine(QStringLiteral("After:  ") + shown.join(QStringLiteral(" | ")), false);
    }
}

void ChangeReviewView::showStatus() {
    status_->setText(model_.status());
    error_->setVisible(model_.error().has_value());
    error_->setText(model_.error().value_or(QString()));
}

QString ChangeReviewView::changesText() const {
    QStringList lines;
    // New labels are appended to both the parent and the layout, so child order equals the order
    // shown.
    for (const QLabel* line : lines_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        lines.append(line->text());
    return lines.join(u'\n');
}

} // namespace orvik
