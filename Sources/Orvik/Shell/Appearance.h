#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QToolButton>

class QApplication;
class QEvent;

namespace orvik {

// The light or dark look forced on the whole application, or the desktop's own. The choice lives
// in the settings key "Appearance" ("light", "dark", or absent to follow the system; any other
// text counts as absent) and is applied to the application object, so it reaches every window at
// once. Every look uses the Fusion style (with the edges of fields and check boxes drawn in
// `edgeColor`), so a forced palette is drawn the same on any desktop.
// Widgets take their colours from the application palette when they paint and symbols are tinted
// from it, so a change of the palette is the whole of a change of look.
class Appearance : public QObject {
    Q_OBJECT
public:
    enum class Choice { system, light, dark };

    // The one object that announces changes; it lives as long as the application.
    static Appearance& instance();

    // The stored choice; unknown text reads as `system`. The comparison is exact.
    static Choice current();
    // Stores the choice (removing the key for `system`), applies it to the running application
    // and emits `changed()`.
    static void set(Choice choice);
    // Applies the stored choice to `app`: the Fusion style with the explicit light or dark
    // palette, or the palette of the platform for `system`. Called at start, before any window.
    static void apply(QApplication& app);

    // Whether the appearance in effect is dark, judged from the application's palette (a dark
    // desktop palette counts when the choice is `system`).
    static bool isDark();
    static bool isDark(const QPalette& palette);
    // Whether the application draws with the Fusion style (under the edges drawn here).
    static bool usesFusion();
    // The edge of a field and of an unticked check box in `palette`: it stands 3:1 from the window
    // and from the field's own ground.
    static QColor edgeColor(const QPalette& palette);

    // The toggle looks at the appearance in effect, not at the stored choice: "light" is stored
    // when it is dark now, "dark" otherwise.
    static void toggle();
    static void useSystem();

    static QPalette lightPalette();
    static QPalette darkPalette();

    // The texts and symbol of the toggle for the appearance in effect.
    static QString toggleTitle(bool dark);
    static QString useSystemTitle();
    static QIcon toggleIcon(bool dark);

Q_SIGNALS:
    // After every `set`, `toggle` and `useSystem`.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Appearance() = default;
};

// The toolbar control that switches between light and dark. Its title, tooltip and accessible
// name follow the appearance in effect; its context menu offers "Use System Appearance".
class AppearanceButton : public QToolButton {
    Q_OBJECT
public:
    explicit AppearanceButton(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void showMenu(const QPoint& position);
    void refresh();
};

} // namespace orvik
