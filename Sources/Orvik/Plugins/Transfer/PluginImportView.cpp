/*
 * Shows the import model as a sheet and turns the user's actions into calls on it. A chosen file
 * goes to the model's load; the preview that comes back rebuilds the mapping form and fills the
 * row table, and a picked column goes out through setMapping and returns through followMapping.
 * The import button only asks: the commit starts from the accept button of the confirmation. What
 * can be done at the moment is read from the model's busy state, preview and writable flag, not
 * kept in the widgets.
 */
#include "Orvik/Plugins/Transfer/PluginImportView.h"

#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/Common/PluginInspectorTable.h"
#include "Orvik/Plugins/Transfer/PluginImportModel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orvik {

namespace {

// Shown for any native format. The limits are text only here: nothing in this view checks a file
// against them.
const QString nativeDescription = QStringLiteral(
    "Reviews the whole file on disk, then imports it in one transaction. Up to 1 GiB, 10 million rows, 64 columns "
    "and 64 KiB per cell. A recovery snapshot is required before saving.");
const QString pluginDescription = QStringLiteral(
    "UTF-8 input up to 32 KiB, 20 rows and 8 fields. Only the file you choose is shared with the importer.");
const QString csvNote = QStringLiteral(
    "CSV fields are text, including empty strings. SQLite applies destination affinity; skipped columns use "
    "defaults. CSV cannot distinguish NULL from empty text or restore BLOB types.");
const QString jsonlNote = QStringLiteral(
    "Typed JSONL preserves NULL, exact integers, text and BLOB values. SQLite applies destination affinity. Preview "
    "is bounded; all staged rows will be imported.");
// Also the fallback for a native format that is neither "csv" nor "typed-jsonl".
const QString pluginNote = QStringLiteral(
    "Preview shows source values. NULL stays NULL; skipped destination columns use defaults. SQLite applies "
    "destination affinity. JSONL numbers must be safe integers; quote larger integers or decimals.");

} // namespace

// The base has already put the title into the column, so what is added here follows it from top to
// bottom. The whole preview part lives in one box, which lets refresh show or hide the mapping,
// the rows and the note together.
PluginImportView::PluginImportView(PluginImportModel& model, QWidget* parent)
    : PluginTransferView(model, QStringLiteral("Import"), parent), model_(model) {
    QVBoxLayout* layout = column();
    description_ = captionLabel(this, false);
    description_->setObjectName(QStringLiteral("importDescription"));
    layout->addWidget(description_);

    choose_ = new QPushButton(QStringLiteral("Choose File…"), this);
    choose_->setObjectName(QStringLiteral("chooseImportFile"));
    // Push buttons in a dialog are auto-default: with the focus here, Enter would open the file
    // panel instead of pressing the foot's default button.
    choose_->setAutoDefault(false);
    auto* chooseRow = new QHBoxLayout();
    chooseRow->addWidget(choose_);
    chooseRow->addStretch();
    layout->addLayout(chooseRow);

    previewBox_ = new QWidget(this);
    auto* previewLayout = new QVBoxLayout(previewBox_);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(12);
    mappingScroll_ = new QScrollArea(previewBox_);
    mappingScroll_->setObjectName(QStringLiteral("importMapping"));
    mappingScroll_->setWidgetResizable(true);
    mappingScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mappingScroll_->setMaximumHeight(170);
    previewLayout->addWidget(mappingScroll_);
    table_ = new PluginInspectorTable(previewBox_);
    table_->setObjectName(QStringLiteral("importRows"));
    table_->setFixedHeight(160);
    previewLayout->addWidget(table_);
    note_ = captionLabel(previewBox_, true);
    note_->setObjectName(QStringLiteral("importNote"));
    previewLayout->addWidget(note_);
    layout->addWidget(previewBox_);

    // Comes after the rest of the content because the foot is appended to the same column. It also
    // connects the model's shared signals to refresh, which uses all the widgets made above.
    import_ = addFoot(QStringLiteral("Import Rows…"), QStringLiteral("importRowsButton"));

    connect(choose_, &QPushButton::clicked, this, &PluginImportView::chooseFile);
    connect(import_, &QPushButton::clicked, this, &PluginImportView::confirm);
    // Slots run in the order they were connected: on a new preview the form and the table are
    // filled first, then refresh makes their box visible and fits the sheet to it.
    connect(&model_, &PluginImportModel::previewChanged, this, &PluginImportView::rebuildMapping);
    connect(&model_, &PluginImportModel::mappingChanged, this, &PluginImportView::followMapping);
    connect(&model_, &PluginImportModel::previewChanged, this, &PluginImportView::refresh);
    connect(&model_, &PluginImportModel::writableChanged, this, &PluginImportView::followAccess);
    // The signals report only later changes, so the state the model already has is shown once by
    // hand.
    rebuildMapping();
    refresh();
}

// Gives null when no preview is shown or no source column has that name. Of two columns with the
// same name, the first is found.
QComboBox* PluginImportView::picker(const QString& source) const {
    for (const auto& [column, box] : pickers_)
        if (column == source)
            return box;
    return nullptr;
}

// Makes one row for each source column, with a box that offers "Skip" and every destination
// column. Without a preview an empty form replaces the old one; the table then keeps its last
// rows, which refresh hides with the box around them.
void PluginImportView::rebuildMapping() {
    // The old boxes belong to the form that is deleted when the new one is set, so their pointers
    // must leave the list here.
    pickers_.clear();
    // The scroll area deletes the form it showed when it is given the new one.
    auto* mappingForm = new QWidget(mappingScroll_);
    auto* form = new QFormLayout(mappingForm);
    form->setContentsMargins(8, 8, 8, 8);
    const std::optional<PluginImportPreview>& preview = model_.preview();
    if (preview) {
        table_->setResult(preview->data);
        for (const QString& source : std::as_const(preview->data.columns)) {
            // A column the plugin or the file named, isolated from its row like any field label.
            auto* label = new QLabel(mappingForm);
            setPlainLabel(label, isolatedName(source));
            auto* box = new QComboBox(mappingForm);
            // "Skip" must stay the first item: followMapping falls back on index 0. Its empty data
            // is the destination that setMapping takes as skipped.
            box->addItem(QStringLiteral("Skip"), QString());
            for (const QString& column : std::as_const(preview->target.columns))
                box->addItem(column, column);
            box->setAccessibleName(source);
            // Activated is sent only for a choice by the user, not for setCurrentIndex, so
            // followMapping can move the boxes without writing back into the model.
            connect(box, &QComboBox::activated, this, [this, source, box](int index) {
                model_.setMapping(source, box->itemData(index).toString());
            });
            form->addRow(label, box);
            pickers_.append({source, box});
        }
    }
    mappingScroll_->setWidget(mappingForm);
    // Each new box stands on its first item until the model's mapping is applied.
    followMapping();
}

// For the destinations id and name the items are Skip, id and name: a source mapped to name gets
// index 2. A destination the box doesn't offer gives -1, which would leave the box blank, so
// "Skip" is shown instead.
void PluginImportView::followMapping() {
    for (const auto& [source, box] : std::as_const(pickers_)) {
        const int index = box->findData(model_.mapping().value(source));
        box->setCurrentIndex(index < 0 ? 0 : index);
    }
}

// Sets everything again from the model, whichever signal called it, so the order in which the
// model's signals arrive doesn't matter. The pickers' selections are left to followMapping.
void PluginImportView::refresh() {
    const std::optional<QString>& format = model_.nativeFormat();
    setPlainLabel(title(), QStringLiteral("Import into ") + isolatedName(model_.table()));
    description_->setText(format ? nativeDescription : pluginDescription);
    choose_->setEnabled(!model_.busy());
    previewBox_->setVisible(model_.preview().has_value());
    mappingScroll_->setEnabled(!model_.busy());
    // An empty format equals neither name, so a plugin's own importer gets the plugin note.
    note_->setText(format == u"csv" ? csvNote : format == u"typed-jsonl" ? jsonlNote : pluginNote);
    showState();
    // A locked window does not disable this button: the confirmation still opens, with its accept
    // button disabled by followAccess.
    import_->setEnabled(!model_.busy() && model_.preview().has_value());
    // The width is fixed by the base, so only the height follows the preview box and the foot's
    // lines as they come and go. It has to run after their visibility is set.
    adjustSize();
}

// Opens the panel without waiting for it. A second click does nothing while the first panel still
// exists.
void PluginImportView::chooseFile() {
    if (openPanel_ || model_.busy())
        return;
    auto* panel = new QFileDialog(this, QStringLiteral("Choose File"));
    panel->setObjectName(QStringLiteral("importOpenPanel"));
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setWindowModality(Qt::WindowModal);
    openPanel_ = panel;
    // Sent only when a file is accepted, so a cancelled panel leaves the current preview as it is.
    connect(panel, &QFileDialog::fileSelected, &model_, &PluginImportModel::load);
    // Deletion waits for the event loop, so the panel outlives its own signal. It then clears
    // openPanel_, a QPointer, and the next click can open a new panel.
    connect(panel, &QFileDialog::finished, panel, &QObject::deleteLater);
    panel->open();
}

void PluginImportView::confirm() {
    // One confirmation at a time, and none while a task runs.
    if (confirmation_ || model_.busy() || !model_.preview())
        return;
    // The count is what the commit would insert, not the rows on screen: a native import that
    // shows 20 rows with 5000 staged asks about 5000.
    const QString message = QStringLiteral("Insert ") + QString::number(model_.rowCount()) +
                            QStringLiteral(" rows into ") + isolatedName(model_.table()) +
                            QStringLiteral(" in one transaction. Saving requires an unlocked database. Not added "
                                           "to cell Undo. Streaming imports create a recovery snapshot; custom "
                                           "imports do not.");
    QMessageBox* box = plainMessageBox(this, QMessageBox::Question, QStringLiteral("Save these rows?"), message,
                                       QMessageBox::NoButton);
    box->setObjectName(QStringLiteral("importConfirmation"));
    QPushButton* accept = box->addButton(QStringLiteral("Import Rows"), QMessageBox::AcceptRole);
    accept->setObjectName(QStringLiteral("confirmImport"));
    box->setDefaultButton(accept);
    box->addButton(QMessageBox::Cancel);
    box->setWindowModality(Qt::WindowModal);
    // Both are QPointers: once the box is deleted they are null, which lets confirm ask again and
    // makes followAccess do nothing.
    confirmation_ = box;
    confirmImport_ = accept;
    // Gives the accept button its first state and so needs confirmImport_ set. While the box is
    // open, writableChanged keeps the button up to date.
    followAccess();
    // The signal comes for Cancel too, so the button is compared; any other choice leaves the
    // preview ready for another try.
    connect(box, &QMessageBox::buttonClicked, this, [this, accept](QAbstractButton* clicked) {
        if (clicked == accept)
            model_.commit();
    });
    box->open();
}

// Called when the window is locked or unlocked, also with no confirmation open.
void PluginImportView::followAccess() {
    if (confirmImport_)
        confirmImport_->setEnabled(model_.writable());
}

} // namespace orvik
