/*
 * Turns bundled SVG drawings into icons and pixmaps whose colour is chosen late. A symbol is
 * mapped to a resource name, loaded as a QIcon, rendered at the wanted size and flooded with one
 * colour through its alpha. symbolIcon wraps this in an icon engine that reads the application
 * palette on each request and shares results through QPixmapCache. tintedSymbol and SymbolView
 * take the colour from the caller or the widget and bypass that cache.
 */
#include "Orvik/Kit/Icons.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>

// Q_INIT_RESOURCE must be called from the global namespace.
static void registerBundledIcons() { Q_INIT_RESOURCE(Icons); }

namespace orvik {

namespace {

// The result is the resource's file name without its extension and need not match the enumerator:
// view gives "eye" and close gives "xmark". With no default case, a compiler that checks enum
// switches can report an enumerator left without a name.
const char* nameOf(Symbol symbol) {
    switch (symbol) {
    case Symbol::refresh:
        return "refresh";
    case Symbol::lock:
        return "lock";
    case Symbol::lockOpen:
        return "lock-open";
    case Symbol::plus:
        return "plus";
    case Symbol::more:
        return "more";
    case Symbol::filter:
        return "filter";
    case Symbol::filterActive:
        return "filter-active";
    case Symbol::table:
        return "table";
    case Symbol::view:
        return "eye";
    case Symbol::hourglass:
        return "hourglass";
    case Symbol::pencil:
        return "pencil";
    case Symbol::close:
        return "xmark";
    case Symbol::search:
        return "search";
    case Symbol::play:
        return "play";
    case Symbol::waveform:
        return "waveform";
    }
    return "";
}

QIcon bundledIcon(const char* name) {
    // The static's initialiser runs once, before the first resource path is looked up, however
    // many icons are made.
    static const bool registered = [] {
        registerBundledIcons();
        return true;
    }();
    Q_UNUSED(registered);
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
}

QPixmap recoloured(QPixmap pixmap, const QColor& color) {
    // QPainter cannot begin on a null pixmap, so one is handed back as it came.
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    // SourceIn keeps the drawing's alpha and replaces its colour, so antialiased edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // rect() counts device pixels while the painter counts logical ones: at ratio 2 a 32x32 fill
    // covers a 16x16 area, and the excess is clipped.
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

// A bundled one-colour drawing in the text colour of the application's palette at the moment it
// is drawn, so the same icon reads on the light and on the dark look and follows every change of
// the palette without being set again. Pixmaps added to the icon (a selected variant) win.
class PaletteIconEngine final : public QIconEngine {
public:
    explicit PaletteIconEngine(const char* name) : name_(QLatin1String(name)), drawing_(bundledIcon(name)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        if (!added_.isNull() && !added_.availableSizes(mode, state).isEmpty())
            return added_.pixmap(size, scale, mode, state);
        const QColor color = colorFor(mode);
        const QSize pixels = size * scale;
        // The colour, alpha included, is part of the key, so a palette change misses the old entry
        // and renders anew. The mode is left out, because it matters here only through its colour.
        const QString key = QStringLiteral("orvik-symbol:%1:%2x%3:%4")
                                .arg(name_)
                                .arg(pixels.width())
                                .arg(pixels.height())
                                .arg(color.rgba(), 8, 16, QLatin1Char('0'));
        QPixmap result;
        if (!QPixmapCache::find(key, &result)) {
            result = recoloured(drawing_.pixmap(pixels, 1.0), color);
            QPixmapCache::insert(key, result);
        }
        // The ratio is set after the lookup because the key does not hold it: 16x16 at ratio 2 and
        // 32x32 at ratio 1 share one 32x32 entry. Setting it detaches this copy from the cached
        // one.
        result.setDevicePixelRatio(scale);
        return result;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }

    void addPixmap(const QPixmap& pixmap, QIcon::Mode mode, QIcon::State state) override {
        added_.addPixmap(pixmap, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawing_.availableSizes(mode, state);
    }

    QString key() const override { return QStringLiteral("OrvikPaletteIcon"); }
    QIconEngine* clone() const override { return new PaletteIconEngine(*this); }

    static QColor colorFor(QIcon::Mode mode) {
        const QPalette palette = QGuiApplication::palette();
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, QPalette::ButtonText);
        case QIcon::Selected:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        return palette.color(QPalette::Active, QPalette::ButtonText);
    }

private:
    QString name_;
    QIcon drawing_;
    QIcon added_;
};

} // namespace

QIcon symbolIcon(Symbol symbol) {
    // The badge keeps its own colours, which the palette engine would flatten to one.
    if (symbol == Symbol::filterActive)
        return bundledIcon(nameOf(symbol));
    return QIcon(new PaletteIconEngine(nameOf(symbol)));
}

QPixmap tintedSymbol(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    return recoloured(bundledIcon(nameOf(symbol)).pixmap(QSize(size, size), devicePixelRatio), color);
}

SymbolView::SymbolView(Symbol symbol, int size, QWidget* parent) : QWidget(parent), symbol_(symbol), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolView::sizeHint() const { return QSize(size_, size_); }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap pixmap =
        tintedSymbol(symbol_, size_, palette().color(foregroundRole()), devicePixelRatioF());
    const QRect box(QPoint(0, 0), QSize(size_, size_));
    // Centres the box when the layout gives more room than the hint: in a 40x40 widget with size
    // 16 the centres are 19 and 7, so the symbol starts at 12.
    painter.drawPixmap(box.translated(rect().center() - box.center()), pixmap);
}

} // namespace orvik
