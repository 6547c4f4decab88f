/*
 * Mirrors the transfer model's status text and busy flag in a bar with one label and a Cancel
 * button. Both change signals lead to the same refresh, which reads the model again, while a click
 * on the button goes straight to the model's cancel.
 */
#include "Orvik/Transfer/TransferStatus.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Transfer/TransferModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace orvik {

TransferStatus::TransferStatus(TransferModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("transferStatus"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setAlignment(Qt::AlignVCenter);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("transferStatusText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(captionFont(label_->font()));
    layout->addWidget(label_);
    layout->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("transferCancel"));
    connect(cancel_, &QPushButton::clicked, &model_, &TransferModel::cancel);
    layout->addWidget(cancel_);

    connect(&model_, &TransferModel::statusChanged, this, &TransferStatus::refresh);
    connect(&model_, &TransferModel::busyChanged, this, &TransferStatus::refresh);
    refresh();
}

void TransferStatus::refresh() {
    label_->setText(model_.status());
    cancel_->setVisible(model_.busy());
    // Visibility follows the text, not the busy flag, so the outcome of a finished transfer stays
    // readable after the Cancel button has gone.
    setVisible(!model_.status().isEmpty());
}

} // namespace orvik
