#pragma once

#include <QString>

class QPushButton;
class QToolButton;
class QWidget;

namespace orvik {

// The buttons of sheets, titled with the program's own text: `text` is shown as given, so an "&"
// in it marks a mnemonic (text from a plugin or a database goes through setPlainButtonText,
// Kit/PluginText.h). Each is named `name` when one is given.

// A push button that never becomes its dialog's default, so Return keeps to the sheet's fields
// and its one default button.
QPushButton* pushButton(const QString& text, QWidget* parent, const QString& name = {});

// A tool button showing only `title` that opens its menu, empty at first (`menu()`), as soon as
// it is pressed.
QToolButton* menuButton(const QString& title, QWidget* parent, const QString& name = {});

} // namespace orvik
