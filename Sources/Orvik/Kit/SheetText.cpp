/*
 * Supplies the fonts, labels, indicators and style strings that sheets are put together from. The
 * functions share no state: fonts are derived from the base passed in, and widgets are made as
 * children of the parent passed in. Colours that must follow the look are kept by two small
 * event-filter objects, each a child of the label or list it watches and deleted with it. A file
 * header takes two steps: fileSheetHeader builds the column and an empty file line, and
 * showFileName later fills that line, measuring the sheet and its margins as they are at that
 * moment.
 */
#include "Orvik/Kit/SheetText.h"

#include "Orvik/Kit/PluginText.h"

#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace orvik {

namespace {

// A QFont is sized in points or in pixels, and pointSizeF() is -1 for a pixel-sized one, hence the
// two branches. Pixel sizes are truncated and kept at 9 or more: 20 px at 0.85 gives 17, while 10
// px gives 8 and is raised to 9. Point sizes have no lower limit.
QFont scaled(QFont font, double factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(std::max(9, static_cast<int>(font.pixelSize() * factor)));
    return font;
}

// Keeps a label's signal colour (an error's red, a warning's orange) in step with the look: each
// colour stands 4.5:1 from the window of its look.
class ToneColour final : public QObject {
public:
    ToneColour(QLabel* label, QColor light, QColor dark) : QObject(label), light_(light), dark_(dark) {
        label->installEventFilter(this);
        apply(label);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange)
            apply(static_cast<QLabel*>(watched));
        // The event is only observed; returning false lets the label handle its palette change as
        // usual.
        return false;
    }

private:
    void apply(QLabel* label) const {
        // The look is judged from the application's palette, with 128 as the middle of the 0 to
        // 255 lightness scale, so a palette set on a parent widget does not sway the choice.
        const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        const QColor tone = dark ? dark_ : light_;
        // setPalette below sends the label another PaletteChange, which comes back here through
        // eventFilter; stopping once the colour is right ends that loop.
        if (label->palette().color(QPalette::WindowText) == tone)
            return;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, tone);
        label->setPalette(palette);
    }

    const QColor light_;
    const QColor dark_;
};

// Keeps the text of a list's item widgets in the highlighted-text colour while their item is
// selected, through selection changes and changes of the look.
class SelectionInk final : public QObject {
public:
    explicit SelectionInk(QListWidget* list) : QObject(list), list_(list) {
        list->installEventFilter(this);
        connect(list, &QListWidget::itemSelectionChanged, this, &SelectionInk::apply);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange)
            apply();
        return false;
    }

private:
    // Goes over all the rows each time, since neither trigger passes on which rows changed. The
    // palettes are set on the row widgets and not on the list, so this does not set off the list's
    // own filter again.
    void apply() {
        const QPalette colours = list_->palette();
        for (int index = 0; index < list_->count(); ++index) {
            QListWidgetItem* item = list_->item(index);
            QWidget* row = list_->itemWidget(item);
            if (!row)
                continue;
            // Only the text roles of a selected row are set; every other role, and every role of
            // an unselected row, is the list's own.
            QPalette palette;
            if (item->isSelected()) {
                // Each group takes its own highlighted-text colour, so a selection in an inactive
                // window matches the inactive highlight. PlaceholderText is included because
                // secondary captions draw with that role.
                for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                    for (const QPalette::ColorRole role :
                         {QPalette::WindowText, QPalette::Text, QPalette::PlaceholderText, QPalette::ButtonText})
                        palette.setColor(group, role, colours.color(group, QPalette::HighlightedText));
            }
            // Unselected rows need this call too: a palette with no role set removes the colours
            // left from an earlier selection.
            row->setPalette(palette);
        }
    }

    QListWidget* list_;
};

} // namespace

QFont captionFont(const QFont& base) {
    return scaled(base, 0.85);
}

QFont calloutFont(const QFont& base) {
    return scaled(base, 0.93);
}

QFont titleFont(const QFont& base) {
    QFont font = scaled(base, 1.35);
    font.setBold(true);
    return font;
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

QFont monospacedCaptionFont() {
    return captionFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

QLabel* captionLabel(QWidget* parent, bool secondary, const QString& text) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(captionFont(label->font()));
    label->setWordWrap(true);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    label->setText(text);
    return label;
}

// The cap is a pixel height worked out from the font the label has now, so set the font first and
// call this again if it changes.
void limitLines(QLabel* label, int lines) {
    // Measured on a label of the same font holding that many lines: a wrapping label lays out each
    // line in whole pixels, taller than the font's fractional line spacing, so a height counted
    // from the spacing cuts into the last line.
    QStringList probeLines;
    for (int line = 0; line < std::max(lines, 1); ++line)
        probeLines.append(QStringLiteral("Mg"));
    QLabel probe;
    probe.setFont(label->font());
    probe.setTextFormat(Qt::PlainText);
    probe.setWordWrap(true);
    probe.setText(probeLines.join(u'\n'));
    // The width of 10000 keeps the short probe lines from wrapping, so the probe is exactly as
    // many lines high as it was given. The label's own margins are added afterwards.
    const int height = std::max(probe.heightForWidth(10000), QFontMetrics(label->font()).lineSpacing() * lines);
    label->setMaximumHeight(height + label->contentsMargins().top() + label->contentsMargins().bottom());
}

QLabel* sheetErrorLine(QWidget* parent) {
    auto* line = new QLabel(parent);
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    markAsError(line);
    limitLines(line, 5);
    return line;
}

QProgressBar* busyIndicator(QWidget* parent) {
    auto* indicator = new QProgressBar(parent);
    // An empty range from 0 to 0 is what puts a QProgressBar into its busy animation.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(60, 8);
    return indicator;
}

QWidget* busyRow(QWidget* parent, QPushButton* cancel) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(busyIndicator(row));
    // The row becomes the button's owner, so the button is deleted with it. Its click is left for
    // the caller to connect.
    cancel->setParent(row);
    cancel->setText(QStringLiteral("Cancel"));
    // Push buttons in a dialog are auto-default, so without this Return could press Cancel.
    cancel->setAutoDefault(false);
    layout->addWidget(cancel);
    layout->addStretch();
    return row;
}

FileSheetHeader fileSheetHeader(QWidget* sheet, const QString& title, const QString& fileObjectName) {
    FileSheetHeader header;
    header.column = new QVBoxLayout(sheet);
    header.column->setContentsMargins(22, 22, 22, 22);
    header.column->setSpacing(12);

    header.title = new QLabel(title, sheet);
    header.title->setFont(titleFont(header.title->font()));
    header.column->addWidget(header.title);

    header.file = new QLabel(sheet);
    header.file->setObjectName(fileObjectName);
    header.file->setFont(headlineFont(header.file->font()));
    header.file->setTextFormat(Qt::PlainText);
    // Ignoring the width hint keeps a long file name from widening the sheet.
    header.file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header.column->addWidget(header.file);
    return header;
}

// Needs `file` to be a direct child of a sheet that has a layout, as fileSheetHeader sets it up. A
// sheet 400 wide with margins of 22 leaves 356 for the name; the text is not elided again on a
// resize, so call this again after one.
void showFileName(QLabel* file, const std::optional<QString>& path) {
    const QString name = path ? QFileInfo(*path).fileName() : QString();
    const QWidget* sheet = file->parentWidget();
    const QMargins margins = sheet->layout()->contentsMargins();
    const int width = sheet->width() - margins.left() - margins.right();
    file->setText(file->fontMetrics().elidedText(name, Qt::ElideMiddle, width));
    file->setToolTip(plainToolTip(name));
}

void setBarProgress(QProgressBar* bar, std::int64_t value, std::int64_t total) {
    // Must come before the clamp, which needs an upper bound not below 0. It also keeps the range
    // from becoming 0 to 0, which would show the busy animation.
    total = std::max<std::int64_t>(total, 1);
    value = std::clamp<std::int64_t>(value, 0, total);
    constexpr std::int64_t largest = std::numeric_limits<int>::max();
    if (total > largest) {
        // Worked out in double because value * 1000000 could overflow 64 bits. A value of
        // 1073741824 out of 4294967296 becomes 250000 of 1000000.
        value = static_cast<std::int64_t>(static_cast<double>(value) / static_cast<double>(total) * 1000000.0);
        total = 1000000;
    }
    bar->setRange(0, static_cast<int>(total));
    bar->setValue(static_cast<int>(value));
}

bool isDarkLook(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Window).lightness() <
           palette.color(QPalette::Active, QPalette::WindowText).lightness();
}

// The label owns the new object through its QObject parent. Mark a label once, as an error or as a
// warning: two of these with different tones would keep undoing each other's colour.
void markAsError(QLabel* label) { new ToneColour(label, QColor(0xc2, 0x1d, 0x1d), QColor(0xff, 0x7b, 0x72)); }

void markAsWarning(QLabel* label) { new ToneColour(label, QColor(0x9a, 0x4a, 0x00), QColor(0xff, 0xa6, 0x57)); }

void followSelectionInRows(QListWidget* list) { new SelectionInk(list); }

QString segmentStyleSheet(bool first, bool last) {
    QString corners;
    // Segments after the first drop their left edge, so neighbours share one line instead of
    // drawing two. A lone segment, both first and last, is rounded on all four corners.
    if (first)
        corners += QStringLiteral("border-top-left-radius: 6px; border-bottom-left-radius: 6px; ");
    else
        corners += QStringLiteral("border-left: none; ");
    if (last)
        corners += QStringLiteral("border-top-right-radius: 6px; border-bottom-right-radius: 6px; ");
    // The corner rules are placed after the `border` shorthand because the later declaration wins;
    // ahead of it, `border-left: none` would be overridden.
    return QStringLiteral("QToolButton { border: 1px solid palette(mid); background: palette(base); "
                          "color: palette(text); padding: 3px 12px; %1}"
                          "QToolButton:focus { border-color: palette(highlight); }"
                          "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); "
                          "border-color: palette(highlight); }")
        .arg(corners);
}

} // namespace orvik
