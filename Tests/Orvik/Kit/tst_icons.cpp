/*
 * Checks that symbolIcon draws in the button text colour of the application palette at the time a
 * pixmap is requested, not at the time the icon is made. inkOf renders an icon and reads back the
 * colour of an opaque pixel, which the tests compare with the expected one. The palette and the
 * icon theme settings are shared by the whole process, so the theme is cleared before the first
 * test, the theme test restores that state when it leaves, and the palette is reset at the end.
 */
#include "Orvik/Kit/Icons.h"
#include "Orvik/Shell/Appearance.h"

#include "Orvik/Support/AppTestMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QScopeGuard>
#include <QTemporaryDir>

using namespace orvik;

class IconsTest : public QObject {
    Q_OBJECT

private:
    // The colour of the icon's fully covered pixels; invalid when it has none.
    static QColor inkOf(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
        // Smoothed edges have an alpha below 255 and are passed over, so the result is the ink
        // itself and not a blend. The scan goes row by row and stops at the first hit, so a
        // drawing in several colours would report only the topmost.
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
        // Lightness runs from 0 to 255, so the gap has to be well over a third of the range.
        QVERIFY(inkOf(icon).lightness() - dark.color(QPalette::Window).lightness() > 100);
    }

    void anIconThemeDoesNotOverrideThePaletteColour() {
        // A desktop theme's symbols are drawn for the desktop's own palette: black ones vanish on
        // the dark look forced here.
        QTemporaryDir themes;
        QVERIFY(themes.isValid());
        QDir folder(themes.path());
        QVERIFY(folder.mkpath(QStringLiteral("ink/16x16/actions")));
        QFile index(folder.filePath(QStringLiteral("ink/index.theme")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        // Declares the one folder that the images below go into; the theme lookup relies on this
        // index.
        index.write("[Icon Theme]\nName=ink\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
        index.close();
        for (const char* name : {"view-more", "table", "media-playback-start", "view-refresh"}) {
            QImage black(16, 16, QImage::Format_ARGB32);
            black.fill(Qt::black);
            QVERIFY(black.save(folder.filePath(QStringLiteral("ink/16x16/actions/%1.png").arg(QLatin1String(name)))));
        }
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName(QStringLiteral("ink"));
        // Runs on every way out, because a failing QVERIFY or QCOMPARE returns early and the next
        // test would otherwise still see this theme.
        const auto noTheme = qScopeGuard([] {
            QIcon::setThemeSearchPaths({});
            QIcon::setThemeName(QString());
        });
        // Shows that the theme is really in force, without which the colour checks below would
        // prove nothing.
        QVERIFY(QIcon::hasThemeIcon(QStringLiteral("view-more")));
        const QPalette dark = Appearance::darkPalette();
        QApplication::setPalette(dark);
        for (Symbol symbol : {Symbol::more, Symbol::table, Symbol::play, Symbol::refresh})
            QCOMPARE(inkOf(symbolIcon(symbol)), dark.color(QPalette::Active, QPalette::ButtonText));
    }

    void aSelectedVariantAddedToTheIconIsKept() {
        QIcon icon = symbolIcon(Symbol::table);
        QPixmap selected(32, 32);
        selected.fill(Qt::red);
        // The added pixmap must serve Selected alone, while Normal keeps following the palette.
        icon.addPixmap(selected, QIcon::Selected);
        QCOMPARE(inkOf(icon, QIcon::Selected), QColor(Qt::red));
        QApplication::setPalette(Appearance::darkPalette());
        QCOMPARE(inkOf(icon), Appearance::darkPalette().color(QPalette::Active, QPalette::ButtonText));
    }
};

ORVIK_QTEST_MAIN(IconsTest)
#include "tst_icons.moc"
