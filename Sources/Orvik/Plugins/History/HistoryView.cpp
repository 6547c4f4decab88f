/*
 * Shows plugin history entries as a list with the details of the selected one, while the model
 * keeps the entries, the selection and the error. Buttons and list clicks call the model; its
 * signals come back to rebuildList, followSelection and update, which read the model afresh and
 * set the widgets. The shared syncing_ flag stops list changes made by the code from returning to
 * the model as choices of the user. The widgets must all be built before the signals are connected
 * and the first update runs, because update uses them without null checks.
 */
#include "Orvik/Plugins/History/HistoryView.h"

#include "Orvik/Kit/PluginText.h"
#include "Orvik/Kit/SheetText.h"
#include "Orvik/Plugins/History/HistoryModel.h"
#include "OrvikCore/Foundation/Graphemes.h"
#include "OrvikCore/Snapshots/SnapshotLease.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace orvik {

namespace {

const QString noteText = QStringLiteral("History for this file path. The latest 1,000 plugin operations across "
                                        "databases are retained, without cell contents or SQL parameters.");
const QString sourceWarningText =
    QStringLiteral("The source is missing, replaced, or its original identity is unavailable. This may refer to an "
                   "earlier file at the same path.");
const QString outcomeWarningText =
    QStringLiteral("Orvik may have closed before recording the result. This does not mean the changes rolled back.");

QLabel* warningLabel(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    markAsWarning(label);
    return label;
}

// The time is made local before it is split, so date and time belong to the same zone: an entry
// started at 23:30 UTC shows 01:30 on the next day in a zone two hours ahead.
QString startedText(const QDateTime& started) {
    const QLocale locale;
    const QDateTime local = started.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + u' ' + locale.toString(local.time(), QLocale::ShortFormat);
}

// One row: the operation, the start time with the outcome, and the plugin; all plugin text plain.
// The operation is, or holds, text a plugin wrote (a job result's title, an App's title) and is
// isolated whole.
QWidget* rowWidget(const PluginHistoryEntry& entry, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    auto* operation = new QLabel(row);
    operation->setObjectName(QStringLiteral("historyOperation"));
    operation->setFont(headlineFont(operation->font()));
    operation->setWordWrap(true);
    setPlainLabel(operation, isolatedPluginLines(entry.operation));
    limitLines(operation, 2);
    layout->addWidget(operation);
    layout->addWidget(captionLabel(row, false,
                                   startedText(entry.started) + QStringLiteral(" · ") +
                                       PluginHistoryView::outcomeLabel(entry.outcome)));
    auto* plugin = captionLabel(row, true);
    plugin->setObjectName(QStringLiteral("historyPlugin"));
    setPlainLabel(plugin, entry.plugin);
    layout->addWidget(plugin);
    return row;
}

} // namespace

// Any text other than the two known outcomes, "unknown" and an empty string included, gets the
// cautious label, so a value this code does not recognise is not shown as committed.
QString PluginHistoryView::outcomeLabel(const QString& outcome) {
    if (outcome == u"committed")
        return QStringLiteral("Committed");
    if (outcome == u"notCommitted")
        return QStringLiteral("Not committed");
    return QStringLiteral("Outcome unknown — inspect before retrying");
}

// The model is held by reference and must outlive the sheet. The snapshot service is not used
// here; it is kept to be handed to the model when a recovery snapshot is opened.
PluginHistoryView::PluginHistoryView(PluginHistoryModel& model, std::shared_ptr<SnapshotService> snapshots,
                                     OpenSnapshot openSnapshot, QWidget* parent)
    : QDialog(parent), model_(model), snapshots_(std::move(snapshots)), openSnapshot_(std::move(openSnapshot)) {
    setObjectName(QStringLiteral("pluginHistorySheet"));
    setWindowTitle(QStringLiteral("Plugin Edit History"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(680);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Plugin Edit History"), this);
    title->setFont(titleFont(title->font()));
    layout->addWidget(title);
    layout->addWidget(captionLabel(this, false, noteText));
    layout->addLayout(buildControls());
    buildList(layout);
    layout->addWidget(buildDetails());

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("historyError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    markAsError(error_);
    layout->addWidget(error_);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    done_ = new QPushButton(QStringLiteral("Done"), this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then
    // press one. The other buttons of this sheet switch it off for the same reason.
    done_->setAutoDefault(false);
    bottom->addWidget(done_);
    layout->addLayout(bottom);

    // The model's signals report later changes, so whatever it already holds is brought in by hand
    // with the two calls that follow.
    connectModel();
    rebuildList();
    update();
}

// MARK: Layout

QHBoxLayout* PluginHistoryView::buildControls() {
    auto* controls = new QHBoxLayout();
    latest_ = new QPushButton(QStringLiteral("Latest"), this);
    latest_->setAutoDefault(false);
    controls->addWidget(latest_);
    older_ = new QPushButton(QStringLiteral("Older"), this);
    older_->setAutoDefault(false);
    controls->addWidget(older_);
    indicator_ = busyIndicator(this);
    controls->addWidget(indicator_);
    controls->addStretch();
    return controls;
}

void PluginHistoryView::buildList(QVBoxLayout* layout) {
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("historyList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFixedHeight(240);
    followSelectionInRows(list_);
    layout->addWidget(list_);
    // Sits below the list instead of replacing it; update decides when it is visible.
    empty_ = captionLabel(this, true, QStringLiteral("No recorded operations on this page."));
    layout->addWidget(empty_);
}

// The parts are children of details_, so hiding that one widget hides them together when no entry
// is selected. Their own visibility is set in update, for the entry then shown.
QWidget* PluginHistoryView::buildDetails() {
    details_ = new QWidget(this);
    auto* details = new QVBoxLayout(details_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(12);
    rows_ = new QLabel(details_);
    details->addWidget(rows_);
    sourceWarning_ = warningLabel(details_, sourceWarningText);
    details->addWidget(sourceWarning_);
    outcomeWarning_ = warningLabel(details_, outcomeWarningText);
    details->addWidget(outcomeWarning_);
    noSnapshot_ = captionLabel(details_, true,
                               QStringLiteral("No recovery snapshot was recorded. This entry is not an Undo action."));
    details->addWidget(noSnapshot_);
    open_ = new QPushButton(QStringLiteral("Open Recovery Snapshot Read Only"), details_);
    open_->setAutoDefault(false);
    auto* openRow = new QHBoxLayout();
    openRow->addWidget(open_);
    openRow->addStretch();
    details->addLayout(openRow);
    openNote_ = captionLabel(details_, true,
                             QStringLiteral("Opens the pre-change copy without overwriting the database. Deleted "
                                            "snapshots are no longer available."));
    details->addWidget(openNote_);
    return details_;
}

void PluginHistoryView::connectModel() {
    connect(latest_, &QPushButton::clicked, this, [this] { model_.load(); });
    connect(older_, &QPushButton::clicked, &model_, &PluginHistoryModel::older);
    connect(open_, &QPushButton::clicked, this, &PluginHistoryView::openRecovery);
    connect(done_, &QPushButton::clicked, this, &PluginHistoryView::reject);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // Clearing the list in rebuildList deselects its rows. Without this check that would reach
        // the model as "nothing selected" and lose the selection that followSelection is about to
        // restore.
        if (syncing_)
            return;
        // The list allows a single selection, so the first item is the whole choice; an empty list
        // means the user deselected the row, which the model hears as nullopt.
        const QList<QListWidgetItem*> chosen = list_->selectedItems();
        model_.setSelected(chosen.isEmpty() ? std::nullopt : std::optional<QUuid>(chosen.first()->data(Qt::UserRole).toUuid()));
    });
    connect(&model_, &PluginHistoryModel::entriesChanged, this, [this] {
        rebuildList();
        update();
    });
    // A new selection leaves the rows as they are: only the highlight and the details follow it,
    // without building the row widgets again.
    connect(&model_, &PluginHistoryModel::selectedChanged, this, [this] {
        followSelection();
        update();
    });
    connect(&model_, &PluginHistoryModel::busyChanged, this, &PluginHistoryView::update);
    connect(&model_, &PluginHistoryModel::errorChanged, this, &PluginHistoryView::update);
}

// Escape and the window's close button arrive here through QDialog, as "Done" does through its
// connection. The accept() that follows an opened snapshot does not pass through here.
void PluginHistoryView::reject() {
    model_.close();
    QDialog::reject();
}

// Makes all rows anew from the model's entries. Each item keeps the entry's id and no pointer into
// the model, so a later page change cannot leave a row pointing at an entry that is gone.
void PluginHistoryView::rebuildList() {
    syncing_ = true;
    list_->clear();
    for (const PluginHistoryEntry& entry : model_.entries()) {
        // Constructing the item with the list as its parent appends it and gives the list
        // ownership; clear() on the next rebuild deletes it.
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, entry.id);
        QWidget* row = rowWidget(entry, list_);
        // A widget set on an item does not size that item, so without the hint the row's two or
        // more lines of text would be cut to the height of an empty item.
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
    // The flag is a plain bool and does not count nesting. followSelection sets and clears it
    // itself, so it runs after this block and not inside it.
    syncing_ = false;
    followSelection();
}

// Makes the highlighted row match the model by comparing ids. If nothing is selected, or the
// selected entry has no row in the list, the highlight is removed while the model's selection
// stays untouched.
void PluginHistoryView::followSelection() {
    syncing_ = true;
    QListWidgetItem* current = nullptr;
    const std::optional<QUuid>& selected = model_.selected();
    // Testing `selected` in the condition skips the loop when there is no selection, and so also
    // guards the dereference in its body.
    for (int index = 0; selected && index < list_->count(); ++index) {
        if (list_->item(index)->data(Qt::UserRole).toUuid() == *selected)
            current = list_->item(index);
    }
    if (current)
        list_->setCurrentItem(current, QItemSelectionModel::ClearAndSelect);
    else
        list_->clearSelection();
    syncing_ = false;
}

// Brings buttons, notes and details in line with the model, and can be called at any time after
// construction. It hides QWidget::update, so a call on the sheet refreshes its contents instead of
// asking for a repaint.
void PluginHistoryView::update() {
    const bool busy = model_.busy();
    latest_->setEnabled(!busy);
    older_->setEnabled(!busy && model_.hasOlder());
    indicator_->setVisible(busy);
    // A list that is empty while the model is busy may still be filled, so the note waits until
    // the work is over.
    empty_->setVisible(model_.entries().isEmpty() && !busy);

    // With no entry the details are hidden as a whole and their parts keep their former state
    // unseen; the block below sets each of them again before the next entry is shown.
    const std::optional<PluginHistoryEntry> entry = model_.selection();
    details_->setVisible(entry.has_value());
    if (entry) {
        // An absent count differs from zero: without a value the line is hidden, while a recorded
        // 0 reads "0 rows changed".
        rows_->setVisible(entry->changedRows.has_value());
        if (entry->changedRows)
            rows_->setText(QString::number(*entry->changedRows) + QStringLiteral(" rows changed"));
        sourceWarning_->setVisible(model_.changedSources().contains(entry->id));
        outcomeWarning_->setVisible(entry->outcome == u"unknown");
        // Either this note or the open button with its explanation is visible, not both, since
        // both sides depend on whether a snapshot was recorded.
        noSnapshot_->setVisible(!entry->snapshot);
        open_->setVisible(entry->snapshot.has_value());
        openNote_->setVisible(entry->snapshot.has_value());
        // Blocked while the model is busy, so a second opening cannot be started from here on top
        // of running work.
        open_->setEnabled(!busy);
    }

    const std::optional<QString>& error = model_.error();
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
}

// The answer may come after the sheet has been closed and deleted. The callback therefore captures
// no `this`: it has its own copy of openSnapshot and a QPointer that turns null with the sheet,
// and the snapshot is still shown when the sheet is gone.
void PluginHistoryView::openRecovery() {
    QPointer<PluginHistoryView> sheet(this);
    const OpenSnapshot openSnapshot = openSnapshot_;
    model_.openRecovery(snapshots_, [sheet, openSnapshot](std::shared_ptr<SnapshotLease> lease) {
        // With no handler set, the lease is released when the callback returns, and the sheet
        // still closes.
        if (openSnapshot)
            openSnapshot(std::move(lease));
        // Tested after openSnapshot has run, because that call may itself bring about the end of
        // the sheet.
        if (sheet)
            sheet->accept();
    });
}

} // namespace orvik
