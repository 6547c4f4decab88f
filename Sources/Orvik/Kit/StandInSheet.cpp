/*
 * Builds a small window-modal dialog in its constructor: a heading, a wrapped description, a fixed
 * note and one Close button, all parented to the dialog so that Qt deletes them with it.
 */
#include "Orvik/Kit/StandInSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvik {

StandInSheet::StandInSheet(const QString& title, const QString& description, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("standInSheet"));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(380);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(8);
    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("standInTitle"));
    // The heading size is taken from the label's own font, so it follows the platform's default: a
    // 13 point font gives a bold heading of 15 points.
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() + 2);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    auto* text = new QLabel(description, this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* note = new QLabel(QStringLiteral("This panel is not available in this version of Orvik yet."), this);
    note->setWordWrap(true);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // As the default button, Close also answers Return and Enter.
    close_->setDefault(true);
    buttons->addWidget(close_);
    layout->addLayout(buttons);
    // accept() hides the dialog and emits finished(), which a caller waiting for its end relies
    // on.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace orvik
