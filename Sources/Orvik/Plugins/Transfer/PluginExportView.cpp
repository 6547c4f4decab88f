/*
 * Builds the export sheet and connects it to the model: one button starts a preview, the other
 * opens a save panel whose answer goes to the model's `save()`. Widgets are created once in the
 * constructor; `refresh()` then derives their texts, visibility and enabled state from the model,
 * at first and again on previewChanged. The panel marks the chosen file before and after Qt's
 * overwrite question and sends the verdict along with the path, so permission to replace is tied
 * to one particular file.
 */
#include "Orvik/Plugins/Transfer/PluginExportView.h"

#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Transfer/PluginExportModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>

namespace orvik {

namespace {

// The native pair of texts is shown when the model has a native format, where saving covers the
// whole table; the plugin pair is for exporters whose save is limited to the previewed rows.
const QString nativeDescription = QStringLiteral(
    "Exports the entire table in a consistent read transaction when you save. Preview shows up to 20 rows. Grid "
    "filters, sorting and selection are not applied.");
const QString pluginDescription = QStringLiteral(
    "First 20 rows in SQLite’s natural order. Grid filters, sorting and selection are not applied. Only previewed "
    "rows are saved.");
const QString nativeLimits = QStringLiteral(
    "Up to 1 GiB, 10 million rows, 64 columns and 64 KiB per cell. CSV represents NULL as empty text and BLOB as "
    "base64. Typed JSONL preserves storage types and exact integers.");
const QString pluginLimits =
    QStringLiteral("Up to 8 columns, 32 KiB of row data and 64 KiB of output. Use native Export for larger data.");

} // namespace

// MARK: Save panel

PluginExportSavePanel::PluginExportSavePanel(QWidget* parent, const QString& proposedName)
    : QFileDialog(parent, QStringLiteral("Export")) {
    setObjectName(QStringLiteral("exportSavePanel"));
    setAcceptMode(QFileDialog::AcceptSave);
    setFileMode(QFileDialog::AnyFile);
    // Qt's own panel, so its question before replacing a file is the one this sheet relies on.
    setOption(QFileDialog::DontUseNativeDialog);
    setWindowModality(Qt::WindowModal);
    selectFile(proposedName);
}

void PluginExportSavePanel::accept() {
    // Remembered before the base class runs, so that the mark, the question and the emitted path
    // can be checked to concern one and the same file. With nothing selected, `value(0)` gives an
    // empty string.
    const QString path = selectedFiles().value(0);
    const std::optional<PluginExportFileMark> before =
        path.isEmpty() ? std::nullopt : PluginExportFileMark::at(path);
    // Asks before an existing file is replaced; returns without closing when the user declines.
    QFileDialog::accept();
    // Nothing is sent when the base class left the panel open, when there was no path, or when the
    // selection is no longer the path that was marked.
    if (result() != QDialog::Accepted || path.isEmpty() || selectedFiles().value(0) != path)
        return;
    const std::optional<PluginExportFileMark> after = PluginExportFileMark::at(path);
    // An existing file with equal marks on both sides of the question may be replaced. If there
    // was no mark before, or the file changed while the question was open, the save goes ahead
    // with `never()`.
    Q_EMIT destinationChosen(path, before && after == before ? PluginExportReplace::confirmed(*after)
                                                             : PluginExportReplace::never());
}

// MARK: Sheet

PluginExportView::PluginExportView(PluginExportModel& model, QWidget* parent)
    : PluginTransferView(model, QStringLiteral("Export"), parent), model_(model) {
    QVBoxLayout* layout = column();
    description_ = new QLabel(this);
    description_->setObjectName(QStringLiteral("exportDescription"));
    description_->setWordWrap(true);
    layout->addWidget(description_);
    limits_ = captionLabel(this, true);
    limits_->setObjectName(QStringLiteral("exportLimits"));
    layout->addWidget(limits_);

    generate_ = new QPushButton(QStringLiteral("Preview First 20 Rows"), this);
    generate_->setObjectName(QStringLiteral("previewRows"));
    generate_->setAutoDefault(false);
    auto* generateRow = new QHBoxLayout();
    generateRow->addWidget(generate_);
    generateRow->addStretch();
    layout->addLayout(generateRow);

    // Holds everything that depends on a preview, so `refresh()` can hide it all with one call.
    previewBox_ = new QWidget(this);
    auto* previewLayout = new QVBoxLayout(previewBox_);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(12);
    // The order of the pages matters: `refresh()` selects the table as index 0 and the empty
    // message as index 1.
    rowsOrEmpty_ = new QStackedWidget(previewBox_);
    table_ = new PluginInspectorTable(rowsOrEmpty_);
    table_->setObjectName(QStringLiteral("exportRows"));
    table_->setFixedHeight(180);
    rowsOrEmpty_->addWidget(table_);
    auto* noRows = new QLabel(QStringLiteral("No rows. Saving creates an empty file."), rowsOrEmpty_);
    noRows->setObjectName(QStringLiteral("exportNoRows"));
    noRows->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    rowsOrEmpty_->addWidget(noRows);
    previewLayout->addWidget(rowsOrEmpty_);
    // A collapsed group: the arrow opens the file's text below it.
    fileToggle_ = new QToolButton(previewBox_);
    fileToggle_->setObjectName(QStringLiteral("filePreviewToggle"));
    fileToggle_->setText(QStringLiteral("File preview"));
    fileToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    fileToggle_->setArrowType(Qt::RightArrow);
    fileToggle_->setCheckable(true);
    fileToggle_->setAutoRaise(true);
    previewLayout->addWidget(fileToggle_);
    fileText_ = new QPlainTextEdit(previewBox_);
    fileText_->setObjectName(QStringLiteral("filePreview"));
    fileText_->setReadOnly(true);
    fileText_->setLineWrapMode(QPlainTextEdit::NoWrap);
    fileText_->setFont(monospacedCaptionFont());
    fileText_->setFixedHeight(140);
    fileText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    fileText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Matches the unchecked toggle and its right arrow, since the handler below runs only when the
    // toggle changes.
    fileText_->setVisible(false);
    previewLayout->addWidget(fileText_);
    connect(fileToggle_, &QToolButton::toggled, this, [this](bool open) {
        fileToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        fileText_->setVisible(open);
        // Lets the sheet grow or shrink with the text box that has just been shown or hidden.
        adjustSize();
    });
    layout->addWidget(previewBox_);

    // Created without a label because `refresh()` picks the wording from the format.
    save_ = addFoot(QString(), QStringLiteral("saveExport"));

    connect(generate_, &QPushButton::clicked, &model_, &PluginExportModel::generate);
    connect(save_, &QPushButton::clicked, this, &PluginExportView::chooseDestination);
    connect(&model_, &PluginExportModel::previewChanged, this, &PluginExportView::refresh);
    // Has to come last, as it uses the widgets and the save button made above.
    refresh();
}

void PluginExportView::refresh() {
    const bool native = model_.nativeFormat().has_value();
    setPlainLabel(title(), QStringLiteral("Export from ") + isolatedName(model_.table()));
    description_->setText(native ? nativeDescription : pluginDescription);
    limits_->setText(native ? nativeLimits : pluginLimits);
    // Stays available when a preview is already on show; pressing it again replaces that preview.
    generate_->setEnabled(!model_.busy());

    const std::optional<PluginExportPreview>& preview = model_.preview();
    previewBox_->setVisible(preview.has_value());
    if (preview) {
        if (preview->data.rows.isEmpty()) {
            rowsOrEmpty_->setCurrentIndex(1);
            // A stacked widget asks for room for its largest page, so its height is pinned to the
            // visible one. Otherwise the one-line message would sit in a gap as tall as the table.
            rowsOrEmpty_->setFixedHeight(rowsOrEmpty_->widget(1)->sizeHint().height());
        } else {
            table_->setResult(preview->data);
            rowsOrEmpty_->setCurrentIndex(0);
            rowsOrEmpty_->setFixedHeight(table_->height());
        }
        // Setting the text resets the cursor and scroll position, so a refresh with unchanged text
        // leaves the editor alone.
        if (fileText_->toPlainText() != preview->text)
            fileText_->setPlainText(preview->text);
    }
    showState();
    save_->setText(native ? QStringLiteral("Export Whole Table…") : QStringLiteral("Save Previewed Rows…"));
    save_->setEnabled(!model_.busy() && preview.has_value());
    adjustSize();
}

void PluginExportView::chooseDestination() {
    // `savePanel_` is a QPointer and becomes null once the panel is deleted, which lets the next
    // click open a new one.
    if (savePanel_ || model_.busy() || !model_.preview())
        return;
    auto* panel = new PluginExportSavePanel(this, model_.defaultFileName());
    savePanel_ = panel;
    connect(panel, &PluginExportSavePanel::destinationChosen, this,
            [this](const QString& path, const PluginExportReplace& replace) { model_.save(path, replace); });
    // Deletion waits for the event loop, so the panel is still alive when `accept()` emits
    // destinationChosen after the base class has finished the dialog.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    // Returns at once instead of blocking, so the model may change while the panel is up; `save()`
    // checks busy and preview again for that reason.
    panel->open();
}

} // namespace orvik
