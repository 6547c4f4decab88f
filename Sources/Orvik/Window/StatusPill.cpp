/*
 * Paints the workspace's state as an icon and white text, centred on a black capsule of fixed
 * size. No text is kept between paints: when one of three workspace signals arrives, reflectModel
 * renews the accessible name and tooltip and asks for a repaint, and paintEvent reads the
 * workspace afresh. Both build on stateText and filterText, so the accessible and the painted
 * words agree.
 */
#include "Orvik/Window/StatusPill.h"

#include "Orvik/Kit/Icons.h"
#include "Orvik/Workspace/Workspace.h"

#include <QPainter>
#include <QPainterPath>

namespace orvik {

StatusPill::StatusPill(Workspace& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("statusPill"));
    setFixedSize(pillWidth, pillHeight);
    QFont pillFont = font();
    pillFont.setPixelSize(11);
    pillFont.setWeight(QFont::Medium);
    setFont(pillFont);
    for (auto signal : {&Workspace::busyChanged, &Workspace::unlockedChanged, &Workspace::requestChanged})
        connect(&model_, signal, this, &StatusPill::reflectModel);
    // The signals only tell of later changes, so the present state is taken once here.
    reflectModel();
}

// The order of the tests ranks the states: loading hides the others, and a snapshot reads as one
// even if the workspace is unlocked.
QString StatusPill::stateText() const {
    if (model_.busy())
        return QStringLiteral("Loading\u2026");
    if (model_.readOnlySnapshot())
        return QStringLiteral("Snapshot \u00b7 Read Only");
    if (model_.unlocked())
        return QStringLiteral("Editing");
    return QStringLiteral("Read Only");
}

QString StatusPill::filterText() const {
    const int count = model_.activeFilterCount();
    if (count < 1)
        return QString();
    return QString::number(count) + (count == 1 ? QStringLiteral(" filter") : QStringLiteral(" filters"));
}

QSize StatusPill::sizeHint() const { return QSize(pillWidth, pillHeight); }

void StatusPill::reflectModel() {
    // The icon and the separator are decoration: the pill reads as its state and filter count.
    const QString filters = filterText();
    setAccessibleName(filters.isEmpty() ? stateText() : stateText() + QLatin1Char(' ') + filters);
    setToolTip(model_.unlocked() ? QStringLiteral("Editing enabled. Changes save directly to the database.")
                                 : QStringLiteral("Read only. Click the lock to enable editing."));
    QWidget::update();
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The capsule is 27 high, so the radius is 13.5. The border's path is 26 high with radius 13,
    // which keeps its one-pixel line wholly on the black.
    const qreal radius = capsule.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(capsule, radius, radius);
    QColor border(Qt::white);
    border.setAlphaF(0.18);
    painter.setPen(QPen(border, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    const Symbol symbol = model_.busy() ? Symbol::hourglass : model_.unlocked() ? Symbol::pencil : Symbol::lock;
    constexpr int iconSize = 12;
    constexpr int spacing = 7;
    const QPixmap icon = tintedSymbol(symbol, iconSize, Qt::white, devicePixelRatioF());

    QString text = stateText();
    const QString filters = filterText();
    if (!filters.isEmpty())
        text += QStringLiteral("  \u00b7  ") + filters;
    const QFontMetrics metrics(font());
    // Leaves 172 - 24 - 12 - 7 = 129 pixels for the text, so the longest line still has 12 pixels
    // free on either side.
    const int available = width() - 2 * 12 - iconSize - spacing;
    text = metrics.elidedText(text, Qt::ElideRight, available);
    const int contentWidth = iconSize + spacing + metrics.horizontalAdvance(text);
    const int left = (width() - contentWidth) / 2;
    painter.drawPixmap(QPoint(left, (height() - iconSize) / 2), icon);
    painter.setPen(Qt::white);
    // The text is left-aligned and already elided, so the extra width of this rectangle does not
    // move it.
    painter.drawText(QRect(left + iconSize + spacing, 0, width() - left, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text);
}

} // namespace orvik
