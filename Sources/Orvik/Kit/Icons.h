#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

namespace orvik {

// The symbols the window draws: one-colour drawings bundled with the program. A desktop icon theme
// is not asked: its symbols are drawn for the desktop's palette, not for the look forced here.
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

// The symbol drawn in the button text colour of the application's palette as it is when it is
// painted, the disabled text colour when disabled and the highlighted text colour when selected, so
// one icon follows every switch between the light and the dark look by itself. `filterActive` is
// a coloured badge, the same on either look.
QIcon symbolIcon(Symbol symbol);

// The symbol at `size` logical pixels in one flat colour, for drawing on dark or tinted
// backgrounds where the theme's own colours would not show.
QPixmap tintedSymbol(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// A symbol standing alone (beside a label, above an empty state), drawn in the widget's own
// foreground colour each time it paints.
class SymbolView : public QWidget {
public:
    SymbolView(Symbol symbol, int size, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    int size_;
};

} // namespace orvik
