/*
 * Builds a flat line; a plain frame draws in its foreground colour, which the style sheet sets.
 */
#include "Orvik/Kit/Divider.h"

#include <QFrame>
#include <QString>

namespace orvik {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

} // namespace orvik
