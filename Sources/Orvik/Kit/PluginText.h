#pragma once

#include <QMessageBox>
#include <QString>

class QAbstractButton;
class QAction;
class QLabel;
class QWidget;

namespace orvik {

// Text a plugin supplied is shown as it stands: never as markup, never with a mnemonic the plugin
// chose. Every view of plugin output goes through these.

// "&" doubled, so a button, menu or action shows every ampersand and underlines nothing.
QString withoutMnemonic(const QString& text);
// Escaped for a tool tip, which Qt would otherwise take for rich text when it looks like markup.
QString plainToolTip(const QString& text);

// A label showing `text` as plain text.
void setPlainLabel(QLabel* label, const QString& text);
// A button or action titled with plugin text.
void setPlainButtonText(QAbstractButton* button, const QString& text);
void setPlainActionText(QAction* action, const QString& text);
// A tool tip of plugin text on `widget`.
void setPlainToolTip(QWidget* widget, const QString& text);

// A message box whose headline and body are plain text; not shown yet.
QMessageBox* plainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& headline, const QString& body,
                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);

} // namespace orvik
