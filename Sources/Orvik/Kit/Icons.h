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

// The theme's symbol, else the bundled drawing. The bundled drawings (all but the coloured
// `filterActive` badge) are drawn in the button text colour of the application's palette as it is
// when they are painted, the disabled text colour when disabled and the highlighted text colour
// when selected, so they follow a switch between the light and the dark look by themselves.
QIcon symbolIcon(Symbol symbol);
// The bundled drawing alone, never the theme's.
QIcon bundledSymbolIcon(Symbol symbol);

// The symbol at `size` logical pixels in one flat colour, for drawing on dark or tinted
// backgrounds where the theme's own colours would not show.
QPixmap tintedSymbol(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

} // namespace orvik
