/*
 * Builds the parts shared by sheets that run an operation and switches them between running and
 * finished. The constructor lays out the head, a subclass then calls addOperationLines once its
 * own content above those lines is in the column, and showOperation redraws the whole state from
 * its arguments. The lines do not exist until addOperationLines has run, so showOperation must
 * come after it.
 */
#include "Orvik/Kit/OperationSheet.h"

#include "Orvik/Kit/SheetText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace orvik {

OperationSheet::OperationSheet(const QString& title, const QString& fileObjectName, QWidget* parent)
    : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(title);
    const FileSheetHeader header = fileSheetHeader(this, title, fileObjectName);
    column_ = header.column;
    title_ = header.title;
    file_ = header.file;
}

OperationSheet::~OperationSheet() = default;

void OperationSheet::addOperationLines(int barWidth, const QString& statusName, const QString& errorName) {
    busyRow_ = new QWidget(this);
    auto* busyLayout = new QHBoxLayout(busyRow_);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->setSpacing(8);
    progress_ = new QProgressBar(busyRow_);
    progress_->setTextVisible(false);
    progress_->setFixedSize(barWidth, 10);
    busyLayout->addWidget(progress_);
    busyStatus_ = captionLabel(busyRow_, false);
    busyStatus_->setWordWrap(false);
    busyLayout->addWidget(busyStatus_);
    busyLayout->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), busyRow_);
    // Keeps Return in the dialog from pressing Cancel as an automatic default button.
    cancel_->setAutoDefault(false);
    busyLayout->addWidget(cancel_);
    column_->addWidget(busyRow_);

    status_ = captionLabel(this, false);
    status_->setObjectName(statusName);
    column_->addWidget(status_);

    error_ = captionLabel(this, false);
    error_->setObjectName(errorName);
    markAsError(error_);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column_->addWidget(error_);
}

void OperationSheet::showOperation(bool busy, const std::optional<double>& progress, const QString& status,
                                   const std::optional<QString>& error) {
    // Hiding the row hides the bar, the running status and Cancel with it, as they are its
    // children.
    busyRow_->setVisible(busy);
    if (progress) {
        progress_->setRange(0, 1000);
        // Progress is clamped before scaling to thousandths: 0.4567 gives 457, and 1.2 gives 1000.
        progress_->setValue(static_cast<int>(std::lround(qBound(0.0, *progress, 1.0) * 1000)));
    } else {
        // An empty range makes QProgressBar show a busy indicator instead of a share done.
        progress_->setRange(0, 0);
    }
    busyStatus_->setText(status);
    status_->setText(status);
    status_->setVisible(!busy && !status.isEmpty());
    error_->setText(error.value_or(QString()));
    // Visibility follows the optional, not the text, so an empty message still shows the line.
    error_->setVisible(error.has_value());
}

} // namespace orvik
