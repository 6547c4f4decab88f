#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QAction;
class QFont;
class QFontMetrics;
class QLabel;
class QWidget;

namespace orvik {

// Text from outside the program (a plugin's output, a database's names, values and messages, a
// file's name) is shown as it stands: never as markup, never with a mnemonic it happens to hold.
// Every view of such text goes through these, or sets its label or message box to plain text.

// "&" doubled, so a button, menu or action shows every ampersand and underlines nothing.
QString withoutMnemonic(const QString& text);
// Escaped for a tool tip, which Qt would otherwise take for rich text when it looks like markup.
QString plainToolTip(const QString& text);

// A label showing `text` as plain text.
void setPlainLabel(QLabel* label, const QString& text);
// A new label in `font` showing `text` as plain text, wrapping unless `wraps` is false.
QLabel* plainLabel(QWidget* parent, const QFont& font, const QString& text = {}, bool wraps = true);
// A button or action titled with such text.
void setPlainButtonText(QAbstractButton* button, const QString& text);
void setPlainActionText(QAction* action, const QString& text);
// A tool tip of such text on `widget`.
void setPlainToolTip(QWidget* widget, const QString& text);

// Two texts a plugin wrote as the title of one item, "First — Second" (a tool's title and its
// plugin's name, or a plugin's name and its job's title), each isolated (isolatedPluginText) so
// neither can turn the dash or the other text around.
QString pluginItemTitle(const QString& first, const QString& second);
// `isolated` (isolatedPluginText's) cut to `width` with "…" at its end, isolated again when cut
// (the cut may fall before the isolate's end).
QString elidedIsolatedText(const QFontMetrics& metrics, const QString& isolated, int width);
// A new label showing plugin text isolated on one line, elided at its end to the width its layout
// gives it (it asks for no width of its own, so a long text never widens its window), with the
// whole text in its tool tip.
QLabel* elidedPlainLabel(QWidget* parent, const QString& text);

// A message box whose headline and body are plain text; not shown yet.
QMessageBox* plainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& headline, const QString& body,
                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Such text for the places Qt draws as rich text whatever they are given (chart titles, axis,
// category and legend labels, pie slice labels): each line isolated as isolatedPluginLines
// isolates it, every markup character escaped, a line feed kept as a line break, a tab as four
// spaces and every space kept, so the text reads as it stands and turns nothing beside it around.
QString chartText(const QString& text);

// The category labels of a chart axis, in order, each ready for the axis (as chartText gives it):
// at most two lines, each at most `width` wide in `font`, broken at a word where one fits and the
// rest elided. Labels that would read alike are kept apart by invisible marks, since an axis
// keeps only the first of two equal categories and the bars after it would lose their places.
QStringList chartCategoryLabels(const QStringList& texts, const QFont& font, int width = 120);

} // namespace orvik
