#pragma once

#include <QFont>
#include <QString>

#include <cstdint>
#include <optional>

class QLabel;
class QPalette;
class QListWidget;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace orvik {

// The text roles of sheets: a caption is a step smaller, a callout a little smaller, a title larger
// and bold, a headline bold.
QFont captionFont(const QFont& base = QFont());
QFont calloutFont(const QFont& base = QFont());
QFont titleFont(const QFont& base = QFont());
QFont headlineFont(const QFont& base = QFont());
// The fixed-pitch system font at caption size.
QFont monospacedCaptionFont();

// A plain-text label in the caption font that wraps; secondary ones use the quieter text colour.
QLabel* captionLabel(QWidget* parent, bool secondary, const QString& text = {});

// Caps `label` at `lines` lines of its font.
void limitLines(QLabel* label, int lines);

// The error line of a sheet: plain, wrapping, selectable, red, at most five lines.
QLabel* sheetErrorLine(QWidget* parent);

// The small indeterminate indicator of a sheet that works.
QProgressBar* busyIndicator(QWidget* parent);

// The row a sheet shows while it works: a small indeterminate indicator and `cancel`, which it
// takes as its child (a "Cancel" button that is not the default).
QWidget* busyRow(QWidget* parent, QPushButton* cancel);

// The head of a sheet about the window's file (Snapshots, What Changed?): the sheet's column, with
// the margins and spacing these sheets share, topped by the sheet's title in the title font over
// the line of the file's name in the headline font, plain text.
struct FileSheetHeader {
    QVBoxLayout* column = nullptr;
    QLabel* title = nullptr;
    QLabel* file = nullptr;
};
// Lays out `sheet` in a new column headed by `title`; the file's line is named `fileObjectName`.
FileSheetHeader fileSheetHeader(QWidget* sheet, const QString& title, const QString& fileObjectName);
// Shows the name of the file at `path` (nothing without one) in `file`, the file's line of a
// header, elided in the middle to the width of its sheet's column, whole in its tool tip.
void showFileName(QLabel* file, const std::optional<QString>& path);

// Makes `bar` determinate at `value` of `total`, a total below 1 drawn as 1; totals beyond a bar's
// range are scaled down.
void setBarProgress(QProgressBar* bar, std::int64_t value, std::int64_t total);

// Whether `palette` is a dark look: its window darker than its text.
bool isDarkLook(const QPalette& palette);

// Makes `label` an error line: its text in a red that stands 4.5:1 from the window of the look in
// effect, chosen again whenever its palette changes.
void markAsError(QLabel* label);
// Makes `label` a warning line the same way, in orange.
void markAsWarning(QLabel* label);

// The style sheet of one segment of a row of toggles (the window's modes, the cell preview's
// representations), `first` and `last` rounding the row's ends: the ground of a field with the
// edge of the look, and the selected segment in the highlight, which stands 3:1 from that ground
// in either look; a segment with the keyboard focus takes the highlight as its edge. It names the
// palette's colours, so Appearance, applying it again when the palette changes, gives it the
// colours of the look in effect.
QString segmentStyleSheet(bool first, bool last);

// Rows of `list` drawn by item widgets write their text in the highlighted-text colour while they
// are selected, so that quieter captions stay legible on the selection.
void followSelectionInRows(QListWidget* list);

} // namespace orvik
