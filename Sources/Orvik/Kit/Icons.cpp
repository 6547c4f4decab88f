#include "Orvik/Kit/Icons.h"

#include <QPainter>

// Q_INIT_RESOURCE must be called from the global namespace.
static void registerBundledIcons() { Q_INIT_RESOURCE(Icons); }

namespace orvik {

namespace {

struct SymbolNames {
    const char* theme;
    const char* bundled;
};

SymbolNames namesOf(Symbol symbol) {
    switch (symbol) {
    case Symbol::refresh:
        return {"view-refresh", "refresh"};
    case Symbol::lock:
        return {"object-locked", "lock"};
    case Symbol::lockOpen:
        return {"object-unlocked", "lock-open"};
    case Symbol::plus:
        return {"list-add", "plus"};
    case Symbol::more:
        return {"view-more", "more"};
    case Symbol::filter:
        return {"view-filter", "filter"};
    case Symbol::filterActive:
        // The theme has no filled variant; the bundled one marks filters in effect.
        return {"", "filter-active"};
    case Symbol::table:
        return {"table", "table"};
    case Symbol::view:
        return {"view-visible", "eye"};
    case Symbol::hourglass:
        return {"chronometer", "hourglass"};
    case Symbol::pencil:
        return {"document-edit", "pencil"};
    case Symbol::close:
        return {"window-close", "xmark"};
    case Symbol::search:
        return {"edit-find", "search"};
    case Symbol::play:
        return {"media-playback-start", "play"};
    case Symbol::waveform:
        return {"view-statistics", "waveform"};
    }
    return {"", ""};
}

QIcon bundledIcon(const char* name) {
    static const bool registered = [] {
        registerBundledIcons();
        return true;
    }();
    Q_UNUSED(registered);
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
}

} // namespace

QIcon symbolIcon(Symbol symbol) {
    const SymbolNames names = namesOf(symbol);
    const QIcon fallback = bundledIcon(names.bundled);
    if (*names.theme == '\0')
        return fallback;
    return QIcon::fromTheme(QLatin1String(names.theme), fallback);
}

QPixmap tintedSymbol(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    // The bundled drawing: its shape is known, a theme's may carry its own colours.
    const QIcon icon = bundledIcon(namesOf(symbol).bundled);
    QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

} // namespace orvik
