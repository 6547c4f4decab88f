#include "Orvik/Kit/SheetText.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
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

// Keeps the error red of a label in step with the look.
class ErrorColour final : public QObject {
public:
    explicit ErrorColour(QLabel* label) : QObject(label) {
        label->installEventFilter(this);
        apply(label);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange)
            apply(static_cast<QLabel*>(watched));
        return false;
    }

private:
    static void apply(QLabel* label) {
        const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        const QColor red = dark ? QColor(0xff, 0x7b, 0x72) : QColor(0xc2, 0x1d, 0x1d);
        if (label->palette().color(QPalette::WindowText) == red)
            return;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, red);
        label->setPalette(palette);
    }
};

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

void markAsError(QLabel* label) { new ErrorColour(label); }

} // namespace orvik
