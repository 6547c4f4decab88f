#include "Orvik/Kit/Icons.h"
#include "Orvik/Shell/Appearance.h"

#include "Orvik/Support/AppTestMain.h"

#include <QApplication>
#include <QImage>
#include <QPalette>

using namespace orvik;

class IconsTest : public QObject {
    Q_OBJECT

private:
    // The colour of the icon's fully covered pixels; invalid when it has none.
    static QColor inkOf(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
        const QImage image = icon.pixmap(QSize(32, 32), 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    return QColor::fromRgb(image.pixel(x, y));
        return QColor();
    }

private Q_SLOTS:
    void initTestCase() {
        // The bundled drawings, never a theme's that happens to be installed.
        QIcon::setThemeSearchPaths({});
        QIcon::setThemeName(QString());
    }

    void cleanupTestCase() { QApplication::setPalette(QPalette()); }

    void bundledSymbolsFollowThePaletteTextColour_data() {
        QTest::addColumn<int>("symbol");
        for (Symbol symbol : {Symbol::refresh, Symbol::lock, Symbol::plus, Symbol::more, Symbol::table, Symbol::play})
            QTest::newRow(QByteArray::number(int(symbol)).constData()) << int(symbol);
    }

    void bundledSymbolsFollowThePaletteTextColour() {
        QFETCH(int, symbol);
        // One icon, made once, drawn under either look as a toolbar keeps it.
        const QIcon icon = symbolIcon(Symbol(symbol));
        for (const QPalette& palette : {Appearance::lightPalette(), Appearance::darkPalette()}) {
            QApplication::setPalette(palette);
            QCOMPARE(inkOf(icon), palette.color(QPalette::Active, QPalette::ButtonText));
            QCOMPARE(inkOf(icon, QIcon::Disabled), palette.color(QPalette::Disabled, QPalette::ButtonText));
        }
        // On the dark look the drawing stands out from the window behind it.
        const QPalette dark = Appearance::darkPalette();
        QVERIFY(inkOf(icon).lightness() - dark.color(QPalette::Window).lightness() > 100);
    }

    void aSelectedVariantAddedToTheIconIsKept() {
        QIcon icon = symbolIcon(Symbol::table);
        QPixmap selected(32, 32);
        selected.fill(Qt::red);
        icon.addPixmap(selected, QIcon::Selected);
        QCOMPARE(inkOf(icon, QIcon::Selected), QColor(Qt::red));
        QApplication::setPalette(Appearance::darkPalette());
        QCOMPARE(inkOf(icon), Appearance::darkPalette().color(QPalette::Active, QPalette::ButtonText));
    }
};

ORVIK_QTEST_MAIN(IconsTest)
#include "tst_icons.moc"
