#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace orvik {

// The symbols the window draws. Each comes from the desktop's icon theme when it has one, else
// from the small set bundled with the program, so the window never shows an empty button.
enum class Symbol {
    refresh,
    lock,
    lockOpen,
    plus,
    more,
    filter,
    filterActive,
    table,
    view,
    hourglass,
    pencil,
    close,
    search,
    play,
    waveform,
};

QIcon symbolIcon(Symbol symbol);

// The symbol at `size` logical pixels in one flat colour, for drawing on dark or tinted
// backgrounds where the theme's own colours would not show.
QPixmap tintedSymbol(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

} // namespace orvik
