#include "Orvik/Shell/Appearance.h"

#include "Orvik/Kit/SheetText.h"
#include "OrvikCore/Foundation/Settings.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

QString key() { return QStringLiteral("Appearance"); }

QApplication* application() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

void setGroups(QPalette& palette, QPalette::ColorRole role, const QColor& normal, const QColor& disabled) {
    palette.setColor(QPalette::Active, role, normal);
    palette.setColor(QPalette::Inactive, role, normal);
    palette.setColor(QPalette::Disabled, role, disabled);
}

void setAll(QPalette& palette, QPalette::ColorRole role, const QColor& color) { setGroups(palette, role, color, color); }

// The symbols are drawn here rather than taken from the icon theme: they must show the same in
// both looks.
QPixmap drawSymbol(bool sun, int size, qreal ratio, const QColor& color) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QPointF centre(s / 2, s / 2);
    QPen pen(color, qMax(1.2, s / 13.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (sun) {
        const qreal radius = s * 0.19;
        painter.drawEllipse(centre, radius, radius);
        for (int ray = 0; ray < 8; ++ray) {
            const qreal angle = ray * M_PI / 4;
            const QPointF direction(qCos(angle), qSin(angle));
            painter.drawLine(centre + direction * (s * 0.31), centre + direction * (s * 0.43));
        }
    } else {
        const qreal radius = s * 0.36;
        QPainterPath disc;
        disc.addEllipse(centre, radius, radius);
        QPainterPath bite;
        bite.addEllipse(centre + QPointF(radius * 0.62, -radius * 0.48), radius * 0.86, radius * 0.86);
        painter.drawPath(disc.subtracted(bite));
    }
    return pixmap;
}

// The relative luminance of a colour, as the contrast rule of the web accessibility guidelines
// defines it.
double luminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// Fusion draws the edge of a field and of a check box in a shade of the window (its outline is the
// window's colour a little darker), which a dark window leaves all but invisible, and which stands
// only 2:1 from a light one. This style draws those edges again in `Appearance::edgeColor`: the
// frames of line edits, spin boxes (date fields among them) and editable combo boxes while they
// have no focus (the focus outline stays Fusion's), and the boxes of check boxes, in lists too.
class EdgeStyle final : public QProxyStyle {
public:
    EdgeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool focused = option->state.testFlag(State_HasFocus);
        if (element == PE_FrameLineEdit && !focused)
            redrawEdge(painter, option->rect, option->palette, 2.0);
        else if (element == PE_IndicatorCheckBox && !(focused && option->state.testFlag(State_KeyboardFocusChange)))
            redrawEdge(painter, option->rect, option->palette, 0.0);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (option->state.testFlag(State_HasFocus))
            return;
        if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
            control == CC_SpinBox && spin && spin->frame)
            redrawEdge(painter, option->rect, option->palette, 2.0);
        if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
            control == CC_ComboBox && combo && combo->editable && combo->frame)
            redrawEdge(painter, option->rect, option->palette, 2.0);
    }

private:
    // Where Fusion draws its outline: the outermost ring of pixels of `rect`, rounded by `radius`.
    static void redrawEdge(QPainter* painter, const QRect& rect, const QPalette& palette, qreal radius) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->translate(0.5, 0.5);
        painter->setPen(QPen(Appearance::edgeColor(palette), 1));
        painter->setBrush(Qt::NoBrush);
        const QRectF edge = QRectF(rect).adjusted(0, 0, -1, -1);
        if (radius > 0)
            painter->drawRoundedRect(edge, radius, radius);
        else
            painter->drawRect(edge);
        painter->restore();
    }
};

} // namespace

Appearance& Appearance::instance() {
    static Appearance* const object = new Appearance;
    return *object;
}

Appearance::Choice Appearance::current() {
    const QVariant stored = Settings::value(key());
    if (stored.typeId() != QMetaType::QString)
        return Choice::system;
    const QString text = stored.toString();
    if (text == QStringLiteral("light"))
        return Choice::light;
    if (text == QStringLiteral("dark"))
        return Choice::dark;
    return Choice::system;
}

void Appearance::set(Choice choice) {
    switch (choice) {
    case Choice::system:
        Settings::remove(key());
        break;
    case Choice::light:
        Settings::setValue(key(), QStringLiteral("light"));
        break;
    case Choice::dark:
        Settings::setValue(key(), QStringLiteral("dark"));
        break;
    }
    if (QApplication* app = application())
        apply(*app);
    Q_EMIT instance().changed();
}

void Appearance::apply(QApplication& app) {
    if (!dynamic_cast<EdgeStyle*>(QApplication::style()))
        QApplication::setStyle(new EdgeStyle);
    // Installing it again only moves it to the front.
    app.installEventFilter(&instance());
    switch (current()) {
    case Choice::light:
        QApplication::setPalette(lightPalette());
        break;
    case Choice::dark:
        QApplication::setPalette(darkPalette());
        break;
    case Choice::system:
        // A palette that sets no role resolves entirely against the platform's (and the style's)
        // own, and keeps following the desktop when it switches.
        QApplication::setPalette(QPalette());
        break;
    }
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    // A style sheet fixes the palette of its widget and of every widget below it, and the
    // palette() colours it names, when it is applied; applied again it takes them from the palette
    // in effect now. This runs for every change of the application palette, ours or the desktop's.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        for (QWidget* widget : QApplication::allWidgets())
            if (const QString sheet = widget->styleSheet(); !sheet.isEmpty())
                widget->setStyleSheet(sheet);
    }
    return QObject::eventFilter(watched, event);
}

bool Appearance::usesFusion() {
    const auto* style = qobject_cast<const QProxyStyle*>(QApplication::style());
    return style && style->baseStyle()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0;
}

QColor Appearance::edgeColor(const QPalette& palette) {
    // The window's colour moved toward its text until it stands 3:1 from the window and from the
    // field's own ground: any palette, ours or the desktop's, gets an edge that shows.
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    const QColor base = palette.color(QPalette::Base);
    constexpr double least = 3.1;
    QColor edge = text;
    for (int step = 6; step <= 20; ++step) {
        const double toward = step / 20.0;
        const QColor mixed = QColor::fromRgbF(window.redF() + (text.redF() - window.redF()) * toward,
                                              window.greenF() + (text.greenF() - window.greenF()) * toward,
                                              window.blueF() + (text.blueF() - window.blueF()) * toward);
        if (contrast(mixed, window) >= least && contrast(mixed, base) >= least) {
            edge = mixed;
            break;
        }
    }
    return edge;
}

bool Appearance::isDark() { return isDark(QGuiApplication::palette()); }

bool Appearance::isDark(const QPalette& palette) { return isDarkLook(palette); }

void Appearance::toggle() { set(isDark() ? Choice::light : Choice::dark); }

void Appearance::useSystem() { set(Choice::system); }

QPalette Appearance::lightPalette() {
    QPalette palette;
    const QColor accent(0x2f, 0x6f, 0xd6);
    setGroups(palette, QPalette::Window, QColor(0xec, 0xec, 0xec), QColor(0xec, 0xec, 0xec));
    setGroups(palette, QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setGroups(palette, QPalette::Base, QColor(0xff, 0xff, 0xff), QColor(0xf4, 0xf4, 0xf4));
    setAll(palette, QPalette::AlternateBase, QColor(0xf4, 0xf5, 0xf7));
    setGroups(palette, QPalette::Text, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setGroups(palette, QPalette::Button, QColor(0xf8, 0xf8, 0xf8), QColor(0xf0, 0xf0, 0xf0));
    setGroups(palette, QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f), QColor(0x9a, 0x9a, 0x9e));
    setAll(palette, QPalette::BrightText, QColor(0xd7, 0x26, 0x26));
    setAll(palette, QPalette::Light, QColor(0xff, 0xff, 0xff));
    setAll(palette, QPalette::Midlight, QColor(0xe3, 0xe3, 0xe3));
    setAll(palette, QPalette::Mid, QColor(0xb8, 0xb8, 0xb8));
    setAll(palette, QPalette::Dark, QColor(0x9f, 0x9f, 0x9f));
    setAll(palette, QPalette::Shadow, QColor(0x76, 0x76, 0x76));
    setGroups(palette, QPalette::Highlight, accent, QColor(0xd0, 0xd0, 0xd0));
    setGroups(palette, QPalette::HighlightedText, QColor(0xff, 0xff, 0xff), QColor(0x6e, 0x6e, 0x73));
    setAll(palette, QPalette::Link, accent);
    setAll(palette, QPalette::LinkVisited, QColor(0x80, 0x4f, 0xc2));
    setAll(palette, QPalette::ToolTipBase, QColor(0xff, 0xff, 0xf4));
    setAll(palette, QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f));
    // Secondary text (NULL cells, section titles, hints) stands 4.5:1 from the base, the window
    // and the sidebar's shade of it.
    setAll(palette, QPalette::PlaceholderText, QColor(0x63, 0x63, 0x68));
    return palette;
}

QPalette Appearance::darkPalette() {
    QPalette palette;
    const QColor accent(0x2f, 0x6f, 0xd0);
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor disabledText(0x7c, 0x7c, 0x80);
    setAll(palette, QPalette::Window, QColor(0x2c, 0x2c, 0x2e));
    setGroups(palette, QPalette::WindowText, text, disabledText);
    setGroups(palette, QPalette::Base, QColor(0x1e, 0x1e, 0x20), QColor(0x26, 0x26, 0x28));
    setAll(palette, QPalette::AlternateBase, QColor(0x26, 0x26, 0x29));
    setGroups(palette, QPalette::Text, text, disabledText);
    setGroups(palette, QPalette::Button, QColor(0x3a, 0x3a, 0x3d), QColor(0x33, 0x33, 0x35));
    setGroups(palette, QPalette::ButtonText, text, disabledText);
    setAll(palette, QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    setAll(palette, QPalette::Light, QColor(0x4c, 0x4c, 0x50));
    setAll(palette, QPalette::Midlight, QColor(0x40, 0x40, 0x43));
    setAll(palette, QPalette::Mid, QColor(0x24, 0x24, 0x26));
    setAll(palette, QPalette::Dark, QColor(0x1a, 0x1a, 0x1c));
    setAll(palette, QPalette::Shadow, QColor(0x0c, 0x0c, 0x0d));
    setGroups(palette, QPalette::Highlight, accent, QColor(0x44, 0x44, 0x48));
    setGroups(palette, QPalette::HighlightedText, QColor(0xff, 0xff, 0xff), disabledText);
    setAll(palette, QPalette::Link, QColor(0x5a, 0xa5, 0xff));
    setAll(palette, QPalette::LinkVisited, QColor(0xb3, 0x8c, 0xff));
    setAll(palette, QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3d));
    setAll(palette, QPalette::ToolTipText, text);
    // As in the light look: 4.5:1 from the base, the window and the sidebar's shade.
    setAll(palette, QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9f));
    return palette;
}

QString Appearance::toggleTitle(bool dark) {
    return dark ? QStringLiteral("Switch to Light Mode") : QStringLiteral("Switch to Dark Mode");
}

QString Appearance::useSystemTitle() { return QStringLiteral("Use System Appearance"); }

QIcon Appearance::toggleIcon(bool dark) {
    // A sun offers the light look from the dark one, a moon the dark look from the light one, in
    // the button text colour of the look in effect.
    const QColor color = QGuiApplication::palette().color(QPalette::Active, QPalette::ButtonText);
    QIcon icon;
    for (int size : {16, 22, 24, 32})
        for (qreal ratio : {1.0, 2.0})
            icon.addPixmap(drawSymbol(dark, size, ratio, color));
    return icon;
}

AppearanceButton::AppearanceButton(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("appearanceButton"));
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFocusPolicy(Qt::TabFocus);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QToolButton::clicked, this, [] { Appearance::toggle(); });
    connect(this, &QWidget::customContextMenuRequested, this, &AppearanceButton::showMenu);
    connect(&Appearance::instance(), &Appearance::changed, this, &AppearanceButton::refresh);
    refresh();
}

void AppearanceButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The desktop switching its own look arrives as a palette change.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

void AppearanceButton::showMenu(const QPoint& position) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(Appearance::useSystemTitle(), this, [] { Appearance::useSystem(); });
    menu->popup(mapToGlobal(position));
}

void AppearanceButton::refresh() {
    const bool dark = Appearance::isDark();
    const QString title = Appearance::toggleTitle(dark);
    if (text() == title && !icon().isNull())
        return;
    setText(title);
    setToolTip(title);
    setAccessibleName(title);
    setIcon(Appearance::toggleIcon(dark));
}

} // namespace orvik
