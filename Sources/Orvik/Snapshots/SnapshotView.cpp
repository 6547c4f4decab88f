/*
 * Builds the sheet once in the constructor and from then on keeps it in step with its model.
 * Clicks call the model; its signals come back to rebuildList(), followSelection() and refresh(),
 * which read the current state again instead of relying on what a signal carries. The selection
 * travels both ways between list and model, with syncing_ stopping the echo. The model is held
 * through a QPointer that the slots check first, since the sheet may outlive it. While held() is
 * true, reject() and closeEvent() refuse to close; finish() and the handler given to open() clear
 * the workspace's shown flag before they accept.
 */
#include "Orvik/Snapshots/SnapshotView.h"

#include "Orvik/Kit/SheetText.h"
#include "Orvik/Snapshots/ComparisonView.h"
#include "Orvik/Snapshots/SnapshotEstimateLine.h"
#include "Orvik/Snapshots/SnapshotModel.h"
#include "Orvik/Snapshots/SnapshotWorkspace.h"
#include "Orvik/Kit/PluginText.h"
#include "OrvikCore/Foundation/Graphemes.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

const QString noteText = QStringLiteral(
    "Stored locally in Orvik\u2019s data folder. Snapshots include committed changes and stay read-only. Kept "
    "until you delete them. A busy source can restart capture; progress may move backward.");

// One row of the list: the title with the size at the trailing edge, the date under it. A label
// is isolated, since it may hold a plugin's text or a table's name (a recovery snapshot's "Before "
// and an App's title).
QWidget* snapshotRow(const Snapshot& snapshot, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(3);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    // Only a stored label goes through isolatedPluginText(); a snapshot without one shows its own
    // title().
    auto* title = new QLabel(snapshot.label ? isolatedPluginText(*snapshot.label) : snapshot.title(), row);
    title->setObjectName(QStringLiteral("snapshotTitle"));
    // QLabel guesses the format by default, so a label that contains tags would otherwise be drawn
    // as rich text.
    title->setTextFormat(Qt::PlainText);
    // With an ignored width hint a long title cannot widen the row and push the size out; it takes
    // what is left and is clipped there.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(title, 1);
    // The locale picks the unit and the separators: 1536 bytes read "1.50 KiB" in an English
    // locale.
    auto* size = new QLabel(QLocale().formattedDataSize(snapshot.size), row);
    size->setObjectName(QStringLiteral("snapshotSize"));
    size->setForegroundRole(QPalette::PlaceholderText);
    top->addWidget(size);
    layout->addLayout(top);
    auto* date = captionLabel(row, true);
    date->setObjectName(QStringLiteral("snapshotDate"));
    // The date stays on one line, so the height that rebuildList() takes from the row's size hint
    // does not depend on a width not yet known.
    date->setWordWrap(false);
    date->setText(QLocale().toString(snapshot.timestamp.toLocalTime(), QLocale::ShortFormat));
    layout->addWidget(date);
    return row;
}

} // namespace

SnapshotView::SnapshotView(SnapshotWorkspace& workspace, SnapshotModel& model, QWidget* parent)
    : OperationSheet(QStringLiteral("Snapshots"), QStringLiteral("snapshotFile"), parent), workspace_(workspace),
      model_(&model) {
    setObjectName(QStringLiteral("snapshotSheet"));
    setFixedWidth(580);
    QVBoxLayout* layout = column();

    buildCreateRow(layout);

    estimate_ = captionLabel(this, true);
    estimate_->setObjectName(QStringLiteral("snapshotEstimate"));
    layout->addWidget(estimate_);

    buildList(layout);
    addOperationLines(160, QStringLiteral("snapshotStatus"), QStringLiteral("snapshotError"));
    note_ = captionLabel(this, true);
    note_->setText(noteText);
    layout->addWidget(note_);
    layout->addLayout(buildButtons());
    // The buttons must exist before they are connected, so this follows buildButtons().
    connectModel(model);

    // The signals report only later changes; what the model already holds has to be shown by hand
    // once.
    rebuildList();
    refresh();
}

// MARK: Layout

void SnapshotView::buildCreateRow(QVBoxLayout* layout) {
    auto* createRow = new QHBoxLayout;
    createRow->setSpacing(8);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(QStringLiteral("Snapshot name (optional)"));
    createRow->addWidget(name_, 1);
    create_ = new QPushButton(QStringLiteral("Create Snapshot"), this);
    // A push button in a dialog is auto-default unless told otherwise, and would take Return over
    // from "Done" when focused.
    create_->setAutoDefault(false);
    connect(create_, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->create(name_->text());
    });
    createRow->addWidget(create_);
    layout->addLayout(createRow);
    // The filter sees Return before the line edit does, and so before the key can travel on to the
    // dialog.
    name_->installEventFilter(this);
}

void SnapshotView::buildList(QVBoxLayout* layout) {
    // The list and the empty label share cell 0,0 of the grid, so the label lies centred over the
    // list and takes no room of its own.
    auto* listArea = new QGridLayout;
    listArea->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    followSelectionInRows(list_);
    list_->setObjectName(QStringLiteral("snapshotList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFixedHeight(240);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listArea->addWidget(list_, 0, 0);
    empty_ = new QLabel(QStringLiteral("No snapshots yet"), this);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    // Clicks on the label pass through to the list below it.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    listArea->addWidget(empty_, 0, 0, Qt::AlignCenter);
    layout->addLayout(listArea);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // A change made by rebuildList() or followSelection() is not a choice of the user. Without
        // this test, clearing the list for a rebuild would write "nothing selected" into the
        // model, and followSelection() would have no id left to restore.
        if (syncing_ || !model_)
            return;
        // Single selection gives one item at most, and none maps to an absent id.
        const QList<QListWidgetItem*> chosen = list_->selectedItems();
        model_->setSelected(chosen.isEmpty() ? std::nullopt
                                             : std::optional<QUuid>(chosen.first()->data(Qt::UserRole).toUuid()));
    });
}

QHBoxLayout* SnapshotView::buildButtons() {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    open_ = new QPushButton(QStringLiteral("Open Read Only"), this);
    rename_ = new QPushButton(QStringLiteral("Rename\u2026"), this);
    delete_ = new QPushButton(QStringLiteral("Delete\u2026"), this);
    compare_ = new QPushButton(QStringLiteral("Compare\u2026"), this);
    for (QPushButton* button : {open_, rename_, delete_, compare_}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    refresh_ = new QToolButton(this);
    refresh_->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    // An icon theme may lack this icon, or there may be no theme; the arrow character then keeps
    // the button from being blank.
    if (refresh_->icon().isNull())
        refresh_->setText(QStringLiteral("\u21bb"));
    refresh_->setToolTip(QStringLiteral("Refresh snapshots"));
    // The button shows an icon without words, so a screen reader needs the name from here.
    refresh_->setAccessibleName(QStringLiteral("Refresh snapshots"));
    buttons->addWidget(refresh_);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    // Return presses "Done" from most places in the sheet; the name field is the exception that
    // eventFilter() makes.
    done_->setDefault(true);
    buttons->addWidget(done_);
    return buttons;
}

void SnapshotView::connectModel(SnapshotModel& model) {
    connect(open_, &QPushButton::clicked, this, &SnapshotView::openSelected);
    connect(rename_, &QPushButton::clicked, this, &SnapshotView::showRenamePrompt);
    connect(delete_, &QPushButton::clicked, this, &SnapshotView::showDeleteConfirmation);
    connect(compare_, &QPushButton::clicked, this, &SnapshotView::showComparison);
    connect(refresh_, &QToolButton::clicked, this, &SnapshotView::reload);
    connect(done_, &QPushButton::clicked, this, &SnapshotView::finish);
    // This cancels the operation and leaves the sheet open; it does not go through reject(), which
    // refuses while an operation holds the sheet.
    connect(cancelButton(), &QPushButton::clicked, this, [this] {
        if (model_)
            model_->cancel();
    });

    // Slots run in the order they were connected, so on snapshotsChanged the rows are rebuilt
    // first and refresh() follows.
    connect(&model, &SnapshotModel::snapshotsChanged, this, &SnapshotView::rebuildList);
    connect(&model, &SnapshotModel::selectedChanged, this, &SnapshotView::followSelection);
    for (auto signal : {&SnapshotModel::snapshotsChanged, &SnapshotModel::estimateChanged,
                        &SnapshotModel::selectedChanged})
        connect(&model, signal, this, &SnapshotView::refresh);
    model.whenOperationChanges(this, [this] { refresh(); });
    // The file line shows the workspace's url, which can change without any signal from the model.
    workspace_.onUrlChanged(this, [this] { refresh(); });
}

SnapshotView::~SnapshotView() = default;

// The workspace's flag counts too: once the window has stopped showing snapshots, a model that is
// still busy no longer keeps the sheet open. A model that is gone does not hold it either.
bool SnapshotView::held() const { return model_ && model_->busy() && workspace_.snapshotsShown(); }

// QDialog sends Escape through reject(), so this test covers the key as well.
void SnapshotView::reject() {
    if (held())
        return;
    QDialog::reject();
}

void SnapshotView::closeEvent(QCloseEvent* event) {
    // The window's close button arrives here. If the event passes, QDialog::closeEvent() calls
    // reject() on a visible dialog, so held() is asked a second time.
    if (held()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool SnapshotView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == name_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key and Key_Enter the one on the keypad.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (create_->isEnabled())
                create_->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Several signals can lead here during one operation, so every call sets the whole display from
// the model and none depends on the call before.
void SnapshotView::refresh() {
    if (!model_)
        return;
    const SnapshotModel& model = *model_;
    const bool busy = model.busy();

    showFileName(fileLabel(), workspace_.url());

    create_->setEnabled(model.canCreate());
    showSnapshotEstimate(estimate_, QStringLiteral("Estimated copy: "), model.estimate());

    list_->setEnabled(!busy);
    // While an operation runs, an empty list may just not be filled yet, so the label waits until
    // the model is idle.
    empty_->setVisible(model.snapshots().isEmpty() && !busy);

    showOperation(busy, model.progress(), model.status(), model.error());

    const bool chosen = model.selection().has_value() && !busy;
    open_->setEnabled(chosen);
    rename_->setEnabled(chosen);
    delete_->setEnabled(chosen);
    // Comparing needs two snapshots but no selection: one in the list leaves the button off, two
    // turn it on whether or not a row is chosen.
    compare_->setEnabled(model.snapshots().size() >= 2 && !busy);
    refresh_->setEnabled(!busy);
    // This matches finish(), which does nothing while the model is busy.
    done_->setEnabled(!busy);
}

void SnapshotView::rebuildList() {
    if (!model_)
        return;
    syncing_ = true;
    list_->clear();
    for (const Snapshot& snapshot : model_->snapshots()) {
        auto* item = new QListWidgetItem(list_);
        // The id is the link between row and snapshot: followSelection() looks rows up by it and
        // the selection handler hands it to the model.
        item->setData(Qt::UserRole, snapshot.id);
        // The item has no text of its own, as the row widget does the drawing, so assistive tools
        // get the title from this role.
        item->setData(Qt::AccessibleTextRole, snapshot.title());
        QWidget* row = snapshotRow(snapshot, list_);
        // A list does not size an item from its widget; without the hint the row would be cut to
        // the height of an empty item.
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
    // The flag is a plain bool that followSelection() raises and lowers itself, so code that needs
    // it up must not rely on it after that call.
    syncing_ = false;
    followSelection();
}

void SnapshotView::followSelection() {
    if (!model_)
        return;
    syncing_ = true;
    const std::optional<QUuid>& selected = model_->selected();
    QListWidgetItem* current = nullptr;
    for (int index = 0; index < list_->count(); ++index) {
        QListWidgetItem* item = list_->item(index);
        if (selected && item->data(Qt::UserRole).toUuid() == *selected)
            current = item;
    }
    if (current) {
        list_->setCurrentItem(current, QItemSelectionModel::ClearAndSelect);
        list_->scrollToItem(current);
    } else {
        // Reached when nothing is selected or when no row carries the selected id. Only the list
        // changes; the model keeps its value because syncing_ is up.
        list_->clearSelection();
    }
    syncing_ = false;
}

void SnapshotView::openSelected() {
    if (!model_)
        return;
    // The model belongs to the window, so its handler never outlives the window.
    SnapshotWorkspace* workspace = &workspace_;
    // The sheet may be destroyed before the snapshot is open, so the handler holds it weakly.
    QPointer<SnapshotView> sheet(this);
    model_->open([workspace, sheet](std::shared_ptr<SnapshotLease> lease) {
        // With the flag down held() is false, even if the model still counts as busy. Hiding may
        // already follow from this call, hence the visibility test after it.
        workspace->setSnapshotsShown(false);
        if (sheet && sheet->isVisible())
            sheet->QDialog::accept();
        // The lease is passed on whether or not the sheet still exists.
        workspace->openSnapshotTab(std::move(lease));
    });
}

void SnapshotView::showRenamePrompt() {
    if (!model_ || !model_->selection())
        return;
    auto* prompt = new QDialog(this);
    prompt->setObjectName(QStringLiteral("renameSnapshotPrompt"));
    // The prompt deletes itself when closed, and the QPointer members then turn null, so the
    // accessors never return a dead dialog.
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    prompt->setWindowTitle(QStringLiteral("Rename Snapshot"));
    auto* layout = new QVBoxLayout(prompt);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* heading = new QLabel(QStringLiteral("Rename Snapshot"), prompt);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* form = new QFormLayout;
    // A snapshot without a label starts with an empty field, not with its title.
    auto* field = new QLineEdit(model_->selection()->label.value_or(QString()), prompt);
    field->setMinimumWidth(260);
    form->addRow(QStringLiteral("Name"), field);
    layout->addLayout(form);
    auto* box = new QDialogButtonBox(prompt);
    box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* save = box->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    save->setDefault(true);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::rejected, prompt, &QDialog::reject);
    connect(box, &QDialogButtonBox::accepted, prompt, &QDialog::accept);
    // Deletion on close is deferred, so the field is still alive when this runs. No id goes with
    // the text; window modality keeps the user from picking another row while the prompt is open.
    connect(prompt, &QDialog::accepted, this, [this, field] {
        if (model_)
            model_->rename(field->text());
    });
    renamePrompt_ = prompt;
    renameField_ = field;
    prompt->open();
}

void SnapshotView::showDeleteConfirmation() {
    if (!model_ || !model_->selection())
        return;
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete this snapshot?"),
                                  QStringLiteral("Delete this snapshot?"), QMessageBox::NoButton, this);
    alert->setObjectName(QStringLiteral("deleteSnapshotAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setInformativeText(
        QStringLiteral("This removes the saved copy permanently. Your source database is not changed."));
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* remove = alert->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    // Both Return and Escape land on "Cancel", so deleting takes a deliberate press of the other
    // button.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    // Tied to the button itself, so no other way of dismissing the alert can delete.
    connect(remove, &QPushButton::clicked, this, [this] {
        if (model_)
            model_->deleteSelected();
    });
    deleteConfirmation_ = alert;
    alert->open();
}

void SnapshotView::showComparison() {
    if (!model_ || model_->snapshots().size() < 2)
        return;
    // The sheet is given the list and shared ownership of the store, not the model.
    auto* sheet = new ComparisonView(model_->snapshots(), model_->servicePointer(), std::nullopt, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // finished also comes after accept() and reject(); calling deleteLater() more than once does
    // no harm.
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    comparison_ = sheet;
    sheet->open();
}

void SnapshotView::reload() {
    if (model_ && workspace_.url())
        model_->load(*workspace_.url());
}

void SnapshotView::finish() {
    if (!model_ || model_->busy())
        return;
    // The model is closed before the flag drops. The window may hide the sheet in answer to the
    // flag, so accept() is called only if it is still visible.
    model_->close();
    workspace_.setSnapshotsShown(false);
    if (isVisible())
        QDialog::accept();
}

} // namespace orvik
