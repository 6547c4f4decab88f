#include "Orvik/Kit/SheetText.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPalette>

#include <algorithm>

namespace orvik {

namespace {

QFont scaled(QFont font, double factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(std::max(9, static_cast<int>(font.pixelSize() * factor)));
    return font;
}

} // namespace

QFont captionFont(const QFont& base) {
    return scaled(base, 0.85);
}

QFont titleFont(const QFont& base) {
    QFont font = scaled(base, 1.35);
    font.setBold(true);
    return font;
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

QFont monospacedCaptionFont() {
    return captionFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

QLabel* captionLabel(QWidget* parent, bool secondary, const QString& text) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(captionFont(label->font()));
    label->setWordWrap(true);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    label->setText(text);
    return label;
}

} // namespace orvik
